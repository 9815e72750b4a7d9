// apple_calendar through the command table, so in the helper process, against Evolution Data
// Server on the test bus (tests/peers/eds.sh): a local "Studio", a CalDAV "Studio" and "Shoots"
// on the Radicale peer, and "Away", a CalDAV calendar whose server is down.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calls.hpp"
#include "fw/stop.hpp"
#include "lib/dispatch.hpp"
#include "studio/calendar.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace vistrel;

calls::answer calendar(const json& args) {
  const lib::command* c = lib::find_command("apple_calendar");
  if (!c) return {false, "no command"};
  auto [inv, answered] = calls::make("apple_calendar", json{{"args", args}});
  lib::run_command(*c, inv);
  return calls::settle(answered, std::chrono::seconds(60));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a command line; its exit status.
int run(const std::string& line) {
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Calendar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("VISTREL_EDS_DIR").empty() || env("VISTREL_RADICALE").empty())
      GTEST_SKIP() << "the Evolution Data Server peer is not running (scripts/test starts it)";
  }

  // PUTs an iCalendar object straight into a Radicale collection, behind the calendar store's back.
  static void put(const std::string& collection, const std::string& uid, const std::string& ics) {
    const fs::path file = fs::temp_directory_path() / ("vistrel-calendar-" + uid + ".ics");
    std::ofstream(file) << ics;
    const std::string url = "http://" + env("VISTREL_RADICALE") + "/vtest/" + collection + "/" + uid + ".ics";
    ASSERT_EQ(run("curl -sf -X PUT -H 'Content-Type: text/calendar' --data-binary @" + file.string() + " " + url), 0) << url;
    fs::remove(file);
  }
  static std::string grep_collection(const std::string& collection, const std::string& text) {
    return "curl -sf http://" + env("VISTREL_RADICALE") + "/vtest/" + collection + "/ | grep -q '" + text + "'";
  }
};

json busy(const std::string& name, const std::string& from, const std::string& to) {
  const auto a = calendar({{"action", "busy"}, {"from", from}, {"to", to}, {"calendars", {name}}});
  EXPECT_TRUE(a.ok) << a.payload;
  return a.ok ? a.value() : json::array();
}

TEST_F(Calendar, ListsEachNameOnce) {
  const auto a = calendar({{"action", "list"}});
  ASSERT_TRUE(a.ok) << a.payload;
  int studios = 0;
  json shoots;
  for (const auto& c : a.value()) {
    if (c["name"] == "Studio") ++studios;
    if (c["name"] == "Shoots") shoots = c;
  }
  EXPECT_EQ(studios, 1) << a.payload;
  EXPECT_EQ(shoots, (json{{"name", "Shoots"}, {"writable", true}})) << a.payload;
}

// Each action on a local and a CalDAV calendar: the times go in as given (an offset is only
// another way of writing the instant) and come back as UTC.
TEST_F(Calendar, AddsReadsAndRemovesOnEitherKindOfCalendar) {
  struct {
    std::string name, collection, start, end, start_utc, end_utc;
  } cases[] = {
      {"Studio", "", "2031-03-04T09:30:00+13:00", "2031-03-04T10:45:00+13:00", "2031-03-03T20:30:00.000Z",
       "2031-03-03T21:45:00.000Z"},
      {"Shoots", "shoots.ics", "2031-03-11T22:00:00.000Z", "2031-03-12T01:00:00.000Z", "2031-03-11T22:00:00.000Z",
       "2031-03-12T01:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = c.start_utc.substr(0, 10) + "T00:00:00Z";
    const std::string to = c.start_utc.substr(0, 10) + "T23:59:00Z";
    const auto added = calendar({{"action", "add"}, {"calendar", c.name}, {"title", "Mia & Jo; portraits"},
                                 {"start", c.start}, {"end", c.end}, {"location", "Pier 4"}, {"notes", "Bring the 85 mm"}});
    ASSERT_TRUE(added.ok) << added.payload;
    const std::string id = added.value().at("id");
    ASSERT_FALSE(id.empty());
    if (!c.collection.empty()) {
      EXPECT_EQ(run(grep_collection(c.collection, "SUMMARY:Mia & Jo\\\\; portraits")), 0) << "the event reached the server";
    } else {
      // The first "Studio" by uid is the local one: nothing went to the CalDAV namesake.
      EXPECT_NE(run(grep_collection("studio.ics", "Mia & Jo")), 0);
    }
    EXPECT_EQ(busy(c.name, from, to), (json{{{"start", c.start_utc}, {"end", c.end_utc}, {"allDay", false}}}));

    const auto removed = calendar({{"action", "remove"}, {"calendar", c.name}, {"id", id}});
    ASSERT_TRUE(removed.ok) << removed.payload;
    EXPECT_EQ(removed.value(), (json{{"removed", 1}}));
    EXPECT_EQ(busy(c.name, from, to), json::array());
    const auto again = calendar({{"action", "remove"}, {"calendar", c.name}, {"id", id}});
    ASSERT_TRUE(again.ok) << again.payload;
    EXPECT_EQ(again.value(), (json{{"removed", 0}}));
  }
}

// Entries written to the server a moment ago count at once: the read refreshes the calendar first.
// Repeats are expanded (less an excluded date and a moved instance, which counts where it went);
// cancelled and free entries don't count; a date-only entry is all-day. Both calendars named
// "Studio" are read.
TEST_F(Calendar, BusyReadsFreshRepeatsAndSkipsFreeTime) {
  put("shoots.ics", "weekly-h39", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:weekly-h39
DTSTAMP:20300101T000000Z
DTSTART:20320105T170000Z
DTEND:20320105T180000Z
RRULE:FREQ=WEEKLY;COUNT=5
EXDATE:20320119T170000Z
SUMMARY:Weekly class
END:VEVENT
BEGIN:VEVENT
UID:weekly-h39
DTSTAMP:20300101T000000Z
RECURRENCE-ID:20320126T170000Z
DTSTART:20320127T090000Z
DTEND:20320127T100000Z
SUMMARY:Weekly class, moved
END:VEVENT
END:VCALENDAR
)");
  put("shoots.ics", "cancelled-h39", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:cancelled-h39
DTSTAMP:20300101T000000Z
DTSTART:20320106T120000Z
DTEND:20320106T130000Z
STATUS:CANCELLED
SUMMARY:Called off
END:VEVENT
END:VCALENDAR
)");
  put("shoots.ics", "free-h39", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:free-h39
DTSTAMP:20300101T000000Z
DTSTART:20320107T120000Z
DTEND:20320107T130000Z
TRANSP:TRANSPARENT
SUMMARY:Reminder only
END:VEVENT
END:VCALENDAR
)");
  put("shoots.ics", "allday-h39", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:allday-h39
DTSTAMP:20300101T000000Z
DTSTART;VALUE=DATE:20320108
DTEND;VALUE=DATE:20320109
SUMMARY:Holiday
END:VEVENT
END:VCALENDAR
)");
  const json got = busy("Shoots", "2032-01-01T00:00:00Z", "2032-02-15T00:00:00Z");
  json timed = json::array();
  int all_day = 0;
  for (const auto& b : got) {
    if (b["allDay"] == true) {
      ++all_day;
    } else {
      timed.push_back(json::array({b["start"], b["end"]}));
    }
  }
  EXPECT_EQ(all_day, 1) << got.dump();
  // A date-only entry spans its day in the computer's zone, whichever that is.
  for (const auto& b : got) {
    if (b["allDay"] == true) {
      EXPECT_EQ(b["start"].get<std::string>().substr(0, 8), "2032-01-") << got.dump();
    }
  }
  EXPECT_EQ(timed, json::array({json::array({"2032-01-05T17:00:00.000Z", "2032-01-05T18:00:00.000Z"}),
                                json::array({"2032-01-12T17:00:00.000Z", "2032-01-12T18:00:00.000Z"}),
                                json::array({"2032-01-27T09:00:00.000Z", "2032-01-27T10:00:00.000Z"}),
                                json::array({"2032-02-02T17:00:00.000Z", "2032-02-02T18:00:00.000Z"})}))
      << got.dump();

  // The window's edges: an instance that ends as the window opens isn't in it.
  EXPECT_EQ(busy("Shoots", "2032-01-12T18:00:00Z", "2032-01-19T00:00:00Z"), json::array());

  // The CalDAV "Studio" is read along with the local one.
  put("studio.ics", "second-studio-h39", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:second-studio-h39
DTSTAMP:20300101T000000Z
DTSTART:20320301T100000Z
DTEND:20320301T110000Z
SUMMARY:Booked elsewhere
END:VEVENT
END:VCALENDAR
)");
  EXPECT_EQ(busy("Studio", "2032-03-01T00:00:00Z", "2032-03-02T00:00:00Z"),
            (json{{{"start", "2032-03-01T10:00:00.000Z"}, {"end", "2032-03-01T11:00:00.000Z"}, {"allDay", false}}}));
}

// Repeats are walked from the window asked for, not from the series' first start: a series that
// has repeated every second or every minute for a year reads an hour or a day of it at once,
// counting the instance that starts before the window and reaches into it; a zone's change of
// clocks and a counted series' end hold. A read that would hold more than 10,000 instances, or
// that must walk a counted series too far to reach the window, fails saying so. (The series
// repeat without end, or end soon: Radicale walks a series with an end to its last instance.)
TEST_F(Calendar, BusyWalksRepeatsFromTheWindow) {
  const std::string berlin = R"(BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
END:STANDARD
END:VTIMEZONE
)";
  struct {
    std::string collection, uid, start, end, rule, summary;  // start and end as written after DTSTART, DTEND
  } series[] = {
      {"studio.ics", "seconds-h110", ":20340101T000000Z", ":20340101T000001Z", "FREQ=SECONDLY", "Every second"},
      {"shoots.ics", "minutes-h110", ":20340101T000000Z", ":20340101T000130Z", "FREQ=MINUTELY", "Every minute"},
      {"shoots.ics", "berlin-h110", ";TZID=Europe/Berlin:20330502T090000", ";TZID=Europe/Berlin:20330502T100000",
       "FREQ=WEEKLY;BYDAY=MO,TH;UNTIL=20331201T000000Z", "Studio mornings"},
      {"shoots.ics", "counted-days-h110", ":20320301T100000Z", ":20320301T110000Z", "FREQ=DAILY;COUNT=400",
       "Counted days"},
      {"shoots.ics", "counted-minutes-h110", ":20400101T000000Z", ":20400101T000030Z", "FREQ=MINUTELY;COUNT=120000",
       "Counted minutes"},
  };
  for (const auto& e : series) {
    put(e.collection, e.uid,
        "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\n" + (e.start.starts_with(";TZID") ? berlin : "") +
            "BEGIN:VEVENT\nUID:" + e.uid + "\nDTSTAMP:20300101T000000Z\nDTSTART" + e.start + "\nDTEND" + e.end +
            "\nRRULE:" + e.rule + "\nSUMMARY:" + e.summary + "\nEND:VEVENT\nEND:VCALENDAR\n");
  }
  const auto too_many = [](const std::string& name) {
    return "Couldn't read the calendar " + name +
           ": more than 10,000 events fall in the dates asked for. An event that repeats every few minutes or seconds "
           "does that; make it repeat less often.";
  };
  struct {
    std::string name, from, to;
    std::size_t count;        // instances read, or none when the read fails
    std::string first, last;  // the first and last instance's start, or the failure
  } reads[] = {
      {"Studio", "2034-12-30T10:00:00Z", "2034-12-30T11:00:00Z", 3600, "2034-12-30T10:00:00.000Z",
       "2034-12-30T10:59:59.000Z"},
      // Each minute's instance lasts a minute and a half: the one before midnight reaches in.
      {"Shoots", "2034-12-30T00:00:00Z", "2034-12-31T00:00:00Z", 1441, "2034-12-29T23:59:00.000Z",
       "2034-12-30T23:59:00.000Z"},
      // 09:00 in Berlin is 07:00 UTC until the clocks go back on 30 October, 08:00 after.
      {"Shoots", "2033-10-26T00:00:00Z", "2033-11-04T00:00:00Z", 3, "2033-10-27T07:00:00.000Z",
       "2033-11-03T08:00:00.000Z"},
      // The 400th day is 4 April 2033.
      {"Shoots", "2033-04-03T00:00:00Z", "2033-04-06T00:00:00Z", 2, "2033-04-03T10:00:00.000Z",
       "2033-04-04T10:00:00.000Z"},
      {"Studio", "2034-12-30T00:00:00Z", "2034-12-31T00:00:00Z", 0, too_many("Studio")},
      {"Shoots", "2034-12-20T00:00:00Z", "2034-12-28T00:00:00Z", 0, too_many("Shoots")},
      // Counted from its start, the series holds 108,000 minutes before the window.
      {"Shoots", "2040-03-16T00:00:00Z", "2040-03-16T01:00:00Z", 0,
       "Couldn't read the calendar Shoots: “Counted minutes” repeats too often to read. Make it repeat less often."},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name + " " + r.from + " " + r.to);
    const auto a = calendar({{"action", "busy"}, {"from", r.from}, {"to", r.to}, {"calendars", {r.name}}});
    if (r.count == 0) {
      ASSERT_FALSE(a.ok) << a.payload.substr(0, 200);
      EXPECT_EQ(a.payload, r.first);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.payload;
    const json got = a.value();
    ASSERT_EQ(got.size(), r.count);
    EXPECT_EQ(got.front()["start"], r.first);
    EXPECT_EQ(got.back()["start"], r.last);
  }
}

// An event repeating every minute less every seventh second: its exception rule falls 74,000 times
// in the window and takes out one minute in seven. The read walks it once, well within its 30 seconds.
const std::string every_minute_less = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:minutes-less-sevenths
DTSTAMP:20300101T000000Z
DTSTART:20310601T000000Z
DTEND:20310601T000130Z
RRULE:FREQ=MINUTELY;UNTIL=20310620T000000Z
EXRULE:FREQ=SECONDLY;INTERVAL=7
SUMMARY:Every minute less sevenths
END:VEVENT
END:VCALENDAR
)";

TEST_F(Calendar, BusyWalksExceptionRulesOnce) {
  put("shoots.ics", "minutes-less-sevenths", every_minute_less);
  const json got = busy("Shoots", "2031-06-10T00:00:00Z", "2031-06-16T00:00:00Z");
  ASSERT_EQ(got.size(), 7407u);
  EXPECT_EQ(got.front()["start"], "2031-06-09T23:59:00.000Z");
  EXPECT_EQ(got.back()["start"], "2031-06-15T23:59:00.000Z");
}

TEST_F(Calendar, FailsWithTheReason) {
  const auto busy_in = [](json names) {
    return json{{"action", "busy"}, {"from", "2031-01-01T00:00:00Z"}, {"to", "2031-01-02T00:00:00Z"}, {"calendars", names}};
  };
  struct {
    json args;
    std::string error;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {{{"action", "delete"}}, "Unknown action"},
      {{{"calendar", "Studio"}}, "Unknown action"},
      {{{"action", "add"}, {"calendar", "Nowhere"}, {"title", "x"}, {"start", "2031-01-01T10:00:00Z"},
        {"end", "2031-01-01T11:00:00Z"}},
       "No calendar named Nowhere"},
      {{{"action", "remove"}, {"calendar", "Nowhere"}, {"id", "abc"}}, "No calendar named Nowhere"},
      // A calendar that is gone must not make its hours look free.
      {busy_in({"Studio", "Nowhere"}), "No calendar named Nowhere"},
      // The server behind "Away" is down: the refresh fails, and so does the read.
      {busy_in({"Away"}), "Couldn't refresh the calendar Away: …"},
      {{{"action", "add"}, {"calendar", "Studio"}, {"title", "x"}, {"start", "2031-01-01 10:00"},
        {"end", "2031-01-01T11:00:00Z"}},
       "A new event needs start and end as ISO times."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto a = calendar(c.args);
    ASSERT_FALSE(a.ok) << a.payload;
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(a.payload.starts_with(start)) << a.payload;
    } else {
      EXPECT_EQ(a.payload, c.error);
    }
  }
}

// The app closing cuts short a read that waits on a server which never answers: "Silent" points
// at a port where this test listens and accepts nothing. Run here rather than in the helper, so
// the test holds the stop signal; the helper stops its calls through the same signal.
TEST_F(Calendar, StopEndsAWaitingRead) {
  const std::string radicale = env("VISTREL_RADICALE");
  const int port = std::stoi(radicale.substr(radicale.rfind(':') + 1)) + 1;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port;
  ASSERT_EQ(listen(listener, 8), 0);

  fw::stop_signal stop;
  fw::result<nlohmann::ordered_json> got = fw::fail("not run");
  std::thread reader([&] {
    fw::stop_scope scope(stop);
    got = studio::apple_calendar(
        {{"action", "busy"}, {"from", "2031-01-01T00:00:00Z"}, {"to", "2031-01-02T00:00:00Z"}, {"calendars", {"Silent"}}});
  });
  // Once the calendar store has connected, the read is waiting on the server.
  pollfd incoming{listener, POLLIN, 0};
  EXPECT_EQ(poll(&incoming, 1, 20000), 1) << "the calendar store never connected";
  stop.request();
  reader.join();
  close(listener);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, fw::stopped_text);
}

// Exception rules (EXRULE) through the expansion a busy read uses, without the calendar service:
// they take out the series' first start too, only the instances they leave count against the
// read's cap, and their steps count with the repeat rules' against the cap on one event's steps.
TEST(CalendarEntries, ExceptionRulesTakeOutInstancesAndCountTheirSteps) {
  const auto event = [](const std::string& start, const std::string& end, const std::string& rules) {
    return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\nBEGIN:VEVENT\nUID:stand-up\nDTSTAMP:20300101T000000Z\n"
           "DTSTART:" + start + "\nDTEND:" + end + "\n" + rules + "SUMMARY:Stand-up\nEND:VEVENT\nEND:VCALENDAR\n";
  };
  struct {
    std::string what, ics, from, to;
    std::size_t count;        // instances read, or none when the read fails
    std::string first, last;  // the first and last instance's start, or the failure
  } cases[] = {
      {"every other week",
       event("20310602T100000Z", "20310602T110000Z", "RRULE:FREQ=WEEKLY;COUNT=6\nEXRULE:FREQ=WEEKLY;INTERVAL=2\n"),
       "2031-06-01T00:00:00Z", "2031-08-01T00:00:00Z", 3, "2031-06-09T10:00:00.000Z", "2031-07-07T10:00:00.000Z"},
      {"every minute less sevenths", every_minute_less, "2031-06-10T00:00:00Z", "2031-06-16T00:00:00Z", 7407,
       "2031-06-09T23:59:00.000Z", "2031-06-15T23:59:00.000Z"},
      // 17,280 repeats in the window, 7,200 of them left once the nights (00:00 to 13:55 UTC) are
      // out: under the read's 10,000.
      {"every five minutes, days only",
       event("20310601T000000Z", "20310601T000100Z",
             "RRULE:FREQ=MINUTELY;INTERVAL=5\nEXRULE:FREQ=MINUTELY;INTERVAL=5;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13\n"),
       "2031-06-10T00:00:00Z", "2031-08-09T00:00:00Z", 7200, "2031-06-10T14:00:00.000Z", "2031-08-08T23:55:00.000Z"},
      // 74,000 and 47,000 steps: each under the cap, together over it.
      {"two exception rules", event("20310601T000000Z", "20310601T000500Z",
                                    "RRULE:FREQ=HOURLY\nEXRULE:FREQ=SECONDLY;INTERVAL=7\nEXRULE:FREQ=SECONDLY;INTERVAL=11\n"),
       "2031-06-10T00:00:00Z", "2031-06-16T00:00:00Z", 0,
       "Couldn't read the calendar Shoots: “Stand-up” repeats too often to read. Make it repeat less often."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = studio::busy_in_text(c.ics, "Shoots", c.from, c.to);
    if (c.count == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.first);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_EQ(got->size(), c.count);
    EXPECT_EQ(got->front()["start"], c.first);
    EXPECT_EQ(got->back()["start"], c.last);
  }
  // The series ended before this window; its exception rule, which never ends, walks nothing here.
  const auto later = studio::busy_in_text(every_minute_less, "Shoots", "2033-10-26T00:00:00Z", "2033-11-04T00:00:00Z");
  ASSERT_TRUE(later.has_value()) << later.error().text;
  EXPECT_TRUE(later->empty());
}

// A session bus on which no calendar store runs nor can be started.
TEST(CalendarService, MissingIsSaidPlainly) {
  const fs::path dir = fs::temp_directory_path() / ("vistrel-nobus-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  FILE* p = popen(("dbus-daemon --config-file=" + (dir / "bus.conf").string() + " --fork --print-address=1 --print-pid=1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char address[512] = {}, pid[32] = {};
  const bool started = std::fgets(address, sizeof address, p) && std::fgets(pid, sizeof pid, p);
  pclose(p);
  ASSERT_TRUE(started) << "dbus-daemon did not start";
  std::string addr = address;
  while (!addr.empty() && addr.back() == '\n') addr.pop_back();

  const std::string before = env("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  const auto a = calendar({{"action", "list"}});
  if (before.empty()) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
  }
  kill(std::stoi(pid), SIGTERM);
  // The daemon removes its socket as it goes, perhaps while this does.
  std::error_code ec;
  for (int i = 0; i < 3 && fs::exists(dir); ++i) fs::remove_all(dir, ec);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "No calendar service is running on this computer. Install GNOME Calendar or Evolution, or use Google Calendar.");
}

}  // namespace
