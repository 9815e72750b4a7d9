// Reads a ~500 MB generated day of trademark applications with the streaming reader and keep, and
// the same file with Python's xml.etree.ElementTree.iterparse doing the same filter (clearing each
// application as it goes), and prints a Markdown section with both throughputs and their ratio.
// Needs /usr/bin/python3; the file is generated in a temp folder and removed afterwards.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "leads/trademarks.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

// The loop in make_file stops adding applications once its flushed byte count passes this, so the
// file ends up somewhat larger.
constexpr std::uint64_t target_bytes = 500'000'000;
// Both readers get this state and date. Dates are YYYYMMDD strings, so comparing them as text
// matches their order in time.
constexpr const char* state = "NY";
constexpr const char* since = "20240103";

// The pools that application draws from at random. An owner's state is one of ten, so about one
// owner in ten is in "NY".
const char* const states[] = {"NY", "CA", "TX", "FL", "IL", "WA", "MA", "GA", "NJ", "CO"};
const char* const cities[] = {"NEW YORK", "LOS ANGELES", "AUSTIN", "MIAMI", "CHICAGO", "SEATTLE", "BOSTON", "ATLANTA"};
const char* const words[] = {"BLUE", "HARBOR", "NORTH", "STUDIO", "COFFEE", "LUNA", "ATLAS", "PEAK", "FERN", "IRON"};
const char* const goods[] = {
    "Restaurant and bar services; catering services; take-out restaurant services",
    "Clothing, namely, shirts, t-shirts, hats, caps being headwear, hooded sweatshirts and jackets",
    "Real estate brokerage; real estate management services; leasing of real estate",
    "Photography services; photographic portrait services; digital imaging services",
    "Coffee; tea; cocoa and artificial coffee; bakery goods, namely, pastries, muffins and cookies",
};

// One application as the daily files write it: most of it is history the reader skips.
std::string application(std::mt19937_64& rng, std::uint32_t serial) {
  // Picks an entry by rng() modulo the list size.
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  // Days 1 to 7 give filing dates 20240101 to 20240107. The two-character prefix plus one digit
  // stays eight characters only because day never exceeds 7. Against since = 20240103, days 3 to 7
  // pass, so about 5 in 7 applications.
  const int day = 1 + static_cast<int>(rng() % 7);
  const std::string filed = "2024010" + std::to_string(day);
  std::string x;
  x.reserve(4096);
  // Of all this, the filter reads only the serial, the filing date, the mark text and drawing
  // code, the first GS statement, the international codes and the owners. The GS type code is
  // "GS0" plus 10 to 44 plus "1", for example GS0231. The &amp; entity means each reader must
  // decode it to '&'.
  x += "<case-file><serial-number>" + std::to_string(serial) +
       "</serial-number><registration-number>0000000</registration-number>"
       "<transaction-date>20240108</transaction-date>\n<case-file-header>"
       "<filing-date>" + filed + "</filing-date><status-code>630</status-code><status-date>20240108</status-date>"
       "<mark-identification>" + pick(words) + " " + pick(words) + "</mark-identification>"
       "<mark-drawing-code>" + (rng() % 3 ? "4000" : "3000") + "</mark-drawing-code>"
       "<attorney-docket-number>TM-" + std::to_string(rng() % 100000) + "</attorney-docket-number>"
       "<attorney-name>JANE Q. COUNSEL</attorney-name><principal-register-amended-in>F</principal-register-amended-in>"
       "<supplemental-register-amended-in>F</supplemental-register-amended-in><trademark-in>T</trademark-in>"
       "<collective-trademark-in>F</collective-trademark-in><service-mark-in>F</service-mark-in>"
       "<collective-service-mark-in>F</collective-service-mark-in><collective-membership-mark-in>F"
       "</collective-membership-mark-in><certification-mark-in>F</certification-mark-in>"
       "<cancellation-pending-in>F</cancellation-pending-in><published-concurrent-in>F</published-concurrent-in>"
       "<concurrent-use-in>F</concurrent-use-in><concurrent-use-proceeding-in>F</concurrent-use-proceeding-in>"
       "<interference-pending-in>F</interference-pending-in><opposition-pending-in>F</opposition-pending-in>"
       "<section-12c-in>F</section-12c-in><section-2f-in>F</section-2f-in><section-2f-in-part-in>F"
       "</section-2f-in-part-in><renewal-filed-in>F</renewal-filed-in><section-8-filed-in>F</section-8-filed-in>"
       "<section-8-partial-accept-in>F</section-8-partial-accept-in><section-8-accepted-in>F</section-8-accepted-in>"
       "<section-15-acknowledged-in>F</section-15-acknowledged-in><section-15-filed-in>F</section-15-filed-in>"
       "<supplemental-register-in>F</supplemental-register-in><foreign-priority-in>F</foreign-priority-in>"
       "<change-registration-in>F</change-registration-in><intent-to-use-in>T</intent-to-use-in>"
       "<intent-to-use-current-in>T</intent-to-use-current-in><filed-as-use-application-in>F"
       "</filed-as-use-application-in><amended-to-use-application-in>F</amended-to-use-application-in>"
       "<use-application-currently-in>F</use-application-currently-in><amended-to-itu-application-in>F"
       "</amended-to-itu-application-in><filing-basis-filed-as-44d-in>F</filing-basis-filed-as-44d-in>"
       "<standard-characters-claimed-in>T</standard-characters-claimed-in><color-drawing-filed-in>F"
       "</color-drawing-filed-in><color-drawing-current-in>F</color-drawing-current-in>"
       "<drawing-3d-filed-in>F</drawing-3d-filed-in><drawing-3d-current-in>F</drawing-3d-current-in>"
       "<location>NEW APPLICATION PROCESSING</location><location-date>20240108</location-date>"
       "<employee-name>EXAMINER NAME</employee-name></case-file-header>\n<case-file-statements>"
       "<case-file-statement><type-code>GS0" + std::to_string(10 + rng() % 35) + "1</type-code><text>" + pick(goods) +
       " &amp; related services</text></case-file-statement><case-file-statement><type-code>CC0000</type-code>"
       "<text>Color is not claimed as a feature of the mark.</text></case-file-statement>"
       "<case-file-statement><type-code>DM0000</type-code><text>The mark consists of standard characters without "
       "claim to any particular font style, size or color.</text></case-file-statement></case-file-statements>\n"
       "<case-file-event-statements>";
  // Four identical event statements that neither filter reads.
  for (int e = 0; e < 4; ++e)
    x += "<case-file-event-statement><code>NWAP</code><type>I</type><description-text>NEW APPLICATION ENTERED"
         "</description-text><date>20240108</date><number>" + std::to_string(e + 1) +
         "</number></case-file-event-statement>";
  x += "</case-file-event-statements>\n<classifications>";
  // One to three classifications with random codes from 010 to 044. Duplicates are possible, and
  // the Python filter keeps each code once, in first-seen order.
  const int classes = 1 + static_cast<int>(rng() % 3);
  for (int c = 0; c < classes; ++c)
    x += "<classification><international-code-total-no>1</international-code-total-no><us-code-total-no>1"
         "</us-code-total-no><international-code>0" + std::to_string(10 + rng() % 35) +
         "</international-code><us-code>100</us-code><status-code>6</status-code><status-date>20240108</status-date>"
         "<first-use-anywhere-date>0</first-use-anywhere-date><first-use-in-commerce-date>0"
         "</first-use-in-commerce-date><primary-code>0" + std::to_string(10 + rng() % 35) +
         "</primary-code></classification>";
  x += "</classifications>\n<correspondent><address-1>JANE Q. COUNSEL</address-1><address-2>COUNSEL LLP</address-2>"
       "<address-3>100 PARK AVE</address-3><address-4>NEW YORK, NY 10017</address-4></correspondent>\n"
       "<case-file-owners>";
  // One or two owners. The first has party type "10", which starts with '1' and so is preferred
  // when it is in the state. The second has "30" and is used only when it is the sole owner in the
  // state.
  const int owners = 1 + static_cast<int>(rng() % 2);
  for (int o = 0; o < owners; ++o)
    x += "<case-file-owner><entry-number>0" + std::to_string(o + 1) + "</entry-number><party-type>" +
         (o == 0 ? "10" : "30") + "</party-type><nationality><country>US</country></nationality>"
         "<legal-entity-type-code>" + (rng() % 4 ? "03" : "01") + "</legal-entity-type-code><entity-statement>"
         "</entity-statement><party-name>" + pick(words) + " " + pick(words) + " LLC</party-name><address-1>" +
         std::to_string(1 + rng() % 999) + " MAIN STREET</address-1><city>" + pick(cities) + "</city><state>" +
         pick(states) + "</state><postcode>" + std::to_string(10000 + rng() % 89999) + "</postcode></case-file-owner>";
  x += "</case-file-owners>\n<design-searches></design-searches><prior-registration-applications>"
       "<other-related-in>F</other-related-in></prior-registration-applications></case-file>\n";
  return x;
}

// Returns the file's path and fills bytes and applications. applications is only incremented,
// never reset, so the caller must pass it at 0.
fs::path make_file(std::uint64_t& bytes, std::uint32_t& applications) {
  const fs::path dir = fs::temp_directory_path() / ("vistrel-trademarks-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "apc240108.xml";
  std::ofstream out(path, std::ios::binary);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<trademark-applications-daily><version><version-no>2.0"
      "</version-no><version-date>20240108</version-date></version><creation-datetime>202401080000"
      "</creation-datetime><application-information><file-segments><file-segment>TRMK</file-segment>"
      "<action-keys><action-key>AA</action-key>\n";
  const std::string tail = "</action-keys></file-segments></application-information></trademark-applications-daily>\n";
  out << head;
  // The head and tail are counted up front, so the loop compares the size the finished file will
  // have.
  bytes = head.size() + tail.size();
  std::mt19937_64 rng(11);
  std::string block;
  // bytes grows only when a block is flushed, so up to about 1 MiB of pending applications is not
  // counted when the test runs. Serial numbers start at 97000000 and go up by one.
  for (std::uint32_t serial = 97000000; bytes < target_bytes; ++serial) {
    block += application(rng, serial);
    ++applications;
    // Writes in blocks of just over 1 MiB instead of one write per application.
    if (block.size() > (1 << 20)) {
      out << block;
      bytes += block.size();
      block.clear();
    }
  }
  // The last partial block goes out with the tail. Only the block is added to bytes, because the
  // tail was counted at the start.
  out << block << tail;
  bytes += block.size();
  return path;
}

// The same filter written with ElementTree. For each finished case-file it needs a serial and a
// filing date at or after since. It chooses the first owner in the state whose party type starts
// with '1', or else the first in the state. It collects the distinct international codes and the
// first GS statement's text cut to 300 characters, builds the record, counts it and clears the
// element. It prints only the count.
const char* python_filter = R"(import sys, xml.etree.ElementTree as ET
path, state, since = sys.argv[1], sys.argv[2], sys.argv[3]
kept = 0
def text(el, path):
    t = el.findtext(path)
    return (t or '').strip(' \t\r\n')
for _, el in ET.iterparse(path, events=('end',)):
    if el.tag != 'case-file':
        continue
    serial = text(el, 'serial-number')
    filed = text(el, 'case-file-header/filing-date')
    if serial and filed >= since:
        owners = el.findall('case-file-owners/case-file-owner')
        here = [o for o in owners if text(o, 'state').upper() == state]
        chosen = next((o for o in here if text(o, 'party-type').startswith('1')), here[0] if here else None)
        if chosen is not None:
            classes = []
            for c in el.findall('classifications/classification/international-code'):
                code = (c.text or '').strip(' \t\r\n')
                if code not in classes:
                    classes.append(code)
            goods = ''
            for s in el.findall('case-file-statements/case-file-statement'):
                if text(s, 'type-code').startswith('GS'):
                    goods = text(s, 'text')[:300]
                    break
            record = (serial, filed, text(el, 'case-file-header/mark-identification'),
                      text(el, 'case-file-header/mark-drawing-code'), text(chosen, 'party-name'),
                      text(chosen, 'legal-entity-type-code'), text(chosen, 'address-1'), text(chosen, 'city'),
                      text(chosen, 'state').upper(), text(chosen, 'postcode'), classes, goods)
            kept += 1
    el.clear()
print(kept)
)";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One reader's timing and how many applications it kept; main checks that the counts agree.
struct run {
  double seconds = 0;
  std::size_t kept = 0;
};

// Feeds read_trademarks from the file through fread in pieces of whatever size the reader asks
// for. Opening the file is not timed, only the reading and filtering.
run ours(const fs::path& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    std::fprintf(stderr, "trademarks_bench: can't open %s\n", path.c_str());
    std::exit(1);
  }
  // Returns the number of bytes fread delivered, which is 0 at the end of the file.
  const leads::byte_pull pull = [&](char* buf, std::size_t size) -> fw::result<std::size_t> {
    return std::fread(buf, 1, size, f.get());
  };
  const auto t0 = std::chrono::steady_clock::now();
  // r->size() is the number of records kept.
  auto r = leads::read_trademarks(pull, state, since);
  const double s = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "trademarks_bench: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return {s, r->size()};
}

// The time covers starting the interpreter and running the filter until the count can be read. The
// returned time is computed before the pclose deleter runs, so waiting for Python to exit is not
// included, and its exit status is not checked.
run python(const fs::path& script, const fs::path& path) {
  const std::string command =
      "/usr/bin/python3 " + script.string() + " " + path.string() + " " + state + " " + since;
  const auto t0 = std::chrono::steady_clock::now();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> p(::popen(command.c_str(), "r"), &::pclose);
  unsigned long kept = 0;
  // fscanf blocks until the script prints its count. No process or no number means failure.
  if (!p || std::fscanf(p.get(), "%lu", &kept) != 1) {
    std::fprintf(stderr, "trademarks_bench: the Python filter failed\n");
    std::exit(1);
  }
  return {seconds_since(t0), kept};
}

// The upper middle of the sorted values, the second of three.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::uint64_t bytes = 0;
  std::uint32_t applications = 0;
  const fs::path path = make_file(bytes, applications);
  // Written into the data file's folder, so removing that folder afterwards takes the script with
  // it.
  const fs::path script = path.parent_path() / "filter.py";
  std::ofstream(script) << python_filter;

  // Three rounds, ours and Python's in turn; the medians are shown.
  constexpr int rounds = 3;
  std::vector<double> our_s, peer_s;
  std::size_t our_kept = 0, peer_kept = 0;
  // Each round reads the same file, so the kept counts from the last round stand for all rounds.
  for (int round = 0; round < rounds; ++round) {
    const run a = ours(path);
    const run b = python(script, path);
    our_s.push_back(a.seconds);
    peer_s.push_back(b.seconds);
    our_kept = a.kept;
    peer_kept = b.kept;
  }
  // On Linux, RUSAGE_CHILDREN reports the peak of the largest child that has been waited for. The
  // pclose in python waits for each interpreter, so this is Python's peak. RUSAGE_SELF includes
  // the generation of the file.
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  fs::remove_all(path.parent_path());
  // The benchmark stops with status 1 unless both filters kept the same number of applications.
  if (our_kept != peer_kept) {
    std::fprintf(stderr, "trademarks_bench: ours kept %zu applications, Python %zu\n", our_kept, peer_kept);
    return 1;
  }

  // Decimal megabytes: 500,000,000 bytes gives 500 MB.
  const double mb = static_cast<double>(bytes) / 1e6;
  const double o = median(our_s), p = median(peer_s);
  // For example, Python at 30 s and ours at 6 s give ×5.00, which meets the goal of at least 3.
  const double ratio = p / o;
  std::printf("\n## Trademark filings reader\n\n");
  std::printf(
      "A generated day of %u applications, %.0f MB of XML read from a file (in the page cache), keeping those\n"
      "filed since %s by an owner in %s (%zu kept); median of %d rounds, ours and Python's in turn.\n\n",
      applications, mb, since, state, our_kept, rounds);
  std::printf("| Reader | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  std::printf(
      "| `read_trademarks` (libxml2 SAX, 8 KiB pieces) | ≥ 3 × peer | %.0f MB/s (%.1f s) | ×%.2f, %s | "
      "Python 3 `ElementTree.iterparse`, same filter: %.0f MB/s (%.1f s) |\n",
      mb / o, o, ratio, ratio >= 3 ? "met" : "missed", mb / p, p);
  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
  std::printf("| Peak memory (RSS) | | %.0f MiB, the whole benchmark process | | Python: %.0f MiB |\n",
              static_cast<double>(self.ru_maxrss) / 1024.0, static_cast<double>(children.ru_maxrss) / 1024.0);
  std::printf(
      "\nThe ratio is Python's time over ours. Both read the whole file and build every kept record; Python clears\n"
      "each application once read, so neither holds more than one application at a time.\n");
  return 0;
}
