// The FTP side of the hosting connection, plain or with explicit TLS, over one libcurl easy
// handle. The handle lives as long as the connection so libcurl keeps reusing the logged-in
// control connection and, over TLS, the session that vsftpd-style servers demand on every data
// connection.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "fw/handle.hpp"
#include "fw/result.hpp"
#include "fw/stop.hpp"
#include "sftp/ftp_list.hpp"
#include "sftp/remote.hpp"

namespace vistrel::sftp {
namespace {

using curl_ptr = std::unique_ptr<CURL, fw::c_free<curl_easy_cleanup>>;
using slist_ptr = std::unique_ptr<curl_slist, fw::c_free<curl_slist_free_all>>;
using curl_text = std::unique_ptr<char, fw::c_free<curl_free>>;

constexpr long connect_timeout_s = 20;
// libcurl has no read time-out of its own: a server that stops answering would hold the worker
// for good. The same 30 s as the SFTP sockets, for control replies and for data alike.
constexpr long stall_timeout_s = 30;

constexpr const char* text_failed = "The FTP request couldn't be prepared.";

std::string tls_refused(const std::string& error) {
  return "The host didn't accept a secure (TLS) FTP connection: " + error +
         ". Try plain FTP, or SFTP if your host offers it.";
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// A control line would let a path smuggle in a second FTP command.
bool safe_path(const std::string& path) {
  return path.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Failures where the server answered with a refusal: its own words say more than libcurl's
// summary ("550 Failed to change directory." rather than "Server denied you to change to the
// given directory").
bool is_refusal(CURLcode rc) {
  switch (rc) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
      return true;
    default:
      return false;
  }
}

// Enough of one request's exchange to word its failure: the command it stopped at and the
// server's last reply. Only the debug callback sees both directions.
struct dialogue {
  std::string sent;        // the verb of the last command, "" before the first
  std::string last_reply;  // the last line of the last reply, "550 Failed to change directory."
  bool answered = false;   // any reply at all, the greeting included
  std::string* status = nullptr;  // where the reply to a STAT goes, line by line, when set

  void clear() { *this = {}; }
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) noexcept {
  try {
    auto& d = *static_cast<dialogue*>(user);
    std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
      // Only the verb: the PASS line carries the password.
      d.sent = std::string(text.substr(0, text.find_first_of(" \r\n")));
    } else if (type == CURLINFO_HEADER_IN) {
      if (d.status && d.sent == "STAT") d.status->append(text);
      while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // A reply's last line is "NNN text"; "NNN-" lines and indented ones continue it.
        if (line.size() >= 4 && line[3] == ' ' &&
            std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
          d.last_reply = trimmed(line);
          d.answered = true;
        }
      }
    }
  } catch (...) {
  }
  return 0;
}

size_t discard(char*, size_t size, size_t count, void*) noexcept { return size * count; }

size_t collect(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends with CURLE_WRITE_ERROR
  }
}

// Keeps bytes [offset, offset + limit) of a download; the rest is passed over, so memory stays
// within the limit however large the file.
struct slice_sink {
  std::uint64_t offset;
  std::size_t limit;
  std::uint64_t seen = 0;
  std::string bytes;
};

size_t keep_slice(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  try {
    auto& s = *static_cast<slice_sink*>(user);
    const std::uint64_t start = s.seen, end = s.seen + n;
    s.seen = end;
    const std::uint64_t from = std::max(start, s.offset);
    const std::uint64_t to = std::min<std::uint64_t>(end, s.offset + s.limit);
    if (from < to) s.bytes.append(data + (from - start), static_cast<std::size_t>(to - from));
    return n;
  } catch (...) {
    return 0;
  }
}

struct upload_state {
  const byte_source* source;
  std::optional<std::string> error;  // the source's own failure
};

size_t feed(char* buf, size_t size, size_t count, void* user) noexcept {
  auto& u = *static_cast<upload_state*>(user);
  try {
    auto n = (*u.source)(buf, size * count);
    if (n) return std::min(*n, size * count);
    u.error = n.error().text;
  } catch (const std::exception& e) {
    u.error = e.what();
  } catch (...) {
    u.error = "the file couldn't be read";
  }
  return CURL_READFUNC_ABORT;
}

// The sockets libcurl has open for this connection. A stop shuts them down, so whatever libcurl
// waits for (a connect, a reply, data) ends at once: its progress calls, which also end a
// transfer on a stop, come only about once a second while nothing moves. Sockets are closed here
// too, under the lock, so a shutdown never reaches a descriptor number already reused.
class live_sockets {
 public:
  curl_socket_t open(const curl_sockaddr& a) {
    std::lock_guard lock(mutex_);
    if (stopped_) return CURL_SOCKET_BAD;  // a connection started after the stop
    const int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      fds_.push_back(fd);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  int close(curl_socket_t fd) {
    std::lock_guard lock(mutex_);
    std::erase(fds_, fd);
    return ::close(fd);
  }

  void shut_down() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  bool stopped_ = false;
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) noexcept {
  return static_cast<live_sockets*>(user)->open(*a);
}

int close_socket(void* user, curl_socket_t fd) noexcept { return static_cast<live_sockets*>(user)->close(fd); }

struct shut_sockets {
  live_sockets* sockets;
  void operator()() const noexcept { sockets->shut_down(); }
};

// Ends a transfer once stop is requested; `user` is the stop signal, looked up once beforehand
// because this runs many times a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const fw::stop_signal*>(user)->requested() ? 1 : 0;
}

// For libcurl: every address the host resolved to, so libcurl tries them all as it would its own
// lookup's (the two families side by side, the addresses of one family in turn), while the URL
// keeps the name that TLS checks the certificate against. A resolve entry can't name an IPv6
// address as its host; such a host is its own one address, so the connection is pointed at it.
slist_ptr address_pins(const endpoint& e) {
  if (e.addresses.empty()) return nullptr;
  const std::string port = std::to_string(e.port);
  auto bracketed = [](const net::address& a) { return a.family() == AF_INET6 ? "[" + a.text() + "]" : a.text(); };
  if (e.host.find(':') != std::string::npos)
    return slist_ptr(curl_slist_append(nullptr, ("[" + e.host + "]:" + port + ":" + bracketed(e.addresses.front()) +
                                                 ":" + port).c_str()));
  std::string entry = e.host + ":" + port + ":";
  for (std::size_t i = 0; i < e.addresses.size(); ++i) entry += (i ? "," : "") + bracketed(e.addresses[i]);
  return slist_ptr(curl_slist_append(nullptr, entry.c_str()));
}

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

class ftp_remote final : public remote {
 public:
  ftp_remote(const endpoint& e, bool tls, const fw::stop_signal& stop)
      : stop_(stop),
        on_stop_(stop.token(), shut_sockets{&sockets_}),
        curl_(curl_easy_init()),
        pins_(address_pins(e)),
        by_resolve_(e.host.find(':') == std::string::npos),
        host_(e.host),
        port_(e.port),
        tls_(tls),
        username_(e.username),
        password_(e.password),
        base_url_("ftp://" + url_host(e.host) + ":" + std::to_string(e.port)) {}

  ~ftp_remote() override {
    // Not closed means the caller gave up on the connection (a failed upload): it is dropped
    // without QUIT. Shutting the socket makes the QUIT that libcurl's clean-up would send fail
    // at once, so a server that stopped answering can't hold us here either.
    if (!curl_) return;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
      ::shutdown(fd, SHUT_RDWR);
  }

  ftp_remote(const ftp_remote&) = delete;
  ftp_remote& operator=(const ftp_remote&) = delete;

  // Greeting, AUTH TLS and data protection, login and TYPE I, with no transfer.
  fw::result<void> open() {
    if (!curl_) return fw::fail(text_failed);
    const slist_ptr type(curl_slist_append(nullptr, "TYPE I"));
    CURLcode rc = prepare(url_for("", true));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_NOBODY, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_QUOTE, type.get());
    if (rc != CURLE_OK) return fw::fail(text_failed);
    rc = perform();
    if (rc == CURLE_OK) return {};
    if (stopped()) return fw::fail(fw::stopped_text);

    const std::string error = error_text(rc);
    const std::string reach = "Couldn't reach " + host_ + " on port " + std::to_string(port_) + ": " + error;
    if (is_tls_failure(rc)) return fw::fail(tls_refused(error));
    if (rc == CURLE_LOGIN_DENIED) return fw::fail("Login failed: " + error);
    if (rc == CURLE_QUOTE_ERROR) return fw::fail(error);  // TYPE I, in the server's words
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || !log_.answered) return fw::fail(reach);
    // Anything else (a time-out, a dropped connection) is told by the step it interrupted.
    const std::string& step = log_.sent;
    if (step.empty()) return fw::fail(reach);
    if (step == "AUTH" || step == "PBSZ" || step == "PROT") return fw::fail(tls_refused(error));
    if (step == "USER" || step == "PASS" || step == "ACCT") return fw::fail("Login failed: " + error);
    return fw::fail(error);
  }

  // libcurl changes into the folder before its LIST, so a missing folder fails; vsftpd, for one,
  // answers a LIST of a missing path with an empty listing.
  fw::result<void> exists_dir(const std::string& path) override {
    CURLcode rc = prepare(url_for(path, true));
    if (rc != CURLE_OK) return fw::fail(text_failed);
    rc = perform();
    if (rc != CURLE_OK) return failed(error_text(rc));
    return {};
  }

  fw::result<void> write(const std::string& path, const byte_source& source, std::optional<unsigned> mode) override {
    upload_state state{&source, std::nullopt};
    CURLcode rc = prepare(url_for(path, false));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_UPLOAD, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_READFUNCTION, &feed);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_READDATA, static_cast<void*>(&state));
    if (rc == CURLE_OK) rc = perform();
    if (rc != CURLE_OK) return failed("Couldn't write " + path + ": " + (state.error ? *state.error : error_text(rc)));
    // A server without SITE CHMOD leaves its default mode.
    if (mode && *mode != default_file_mode) (void)command("SITE CHMOD " + octal(*mode), path);
    return {};
  }

  fw::result<void> unlink(const std::string& path) override { return command("DELE", path); }

  fw::result<void> rename(const std::string& from, const std::string& to) override {
    if (!safe_path(from) || !safe_path(to)) return fw::fail("Bad path");
    const CURLcode rc = quote({"RNFR " + from, "RNTO " + to});
    if (rc == CURLE_OK) return {};
    return failed(error_text(rc));
  }
  // vsftpd's RNTO replaces, others refuse, and a refusal doesn't say which it was.
  bool replaces_in_one_step() override { return false; }
  bool mkdir(const std::string& path) override { return static_cast<bool>(command("MKD", path)); }
  fw::result<void> rmdir(const std::string& path) override { return command("RMD", path); }

  fw::result<std::optional<std::vector<dir_entry>>> list(const std::string& path) override {
    auto listed = listing_of(path);
    if (listed) return std::optional(std::move(*listed));
    if (stopped()) return fw::fail(fw::stopped_text);
    // libcurl's CWD fails alike for a folder that isn't there and one the server won't open: the
    // folder above tells which, by listing it or not (or by being missing itself).
    std::string_view folder = path;
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    const auto slash = folder.rfind('/');
    const std::string name(folder.substr(slash + 1));  // npos + 1 is 0: no slash, the whole path
    if (name.empty() || name == "." || name == "..") return listed.error();
    const std::string above = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(folder.substr(0, slash));
    const auto around = list(above);
    if (around && (!*around || std::none_of((*around)->begin(), (*around)->end(),
                                            [&](const dir_entry& e) { return e.name == name; })))
      return std::optional<std::vector<dir_entry>>();
    return listed.error();
  }

  fw::result<file_slice> read(const std::string& path, std::uint64_t offset, std::size_t limit) override {
    // SIZE: libcurl sends it (after TYPE I, which SIZE depends on) for a request without body.
    CURLcode rc = prepare(url_for(path, false));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_NOBODY, 1L);
    if (rc != CURLE_OK) return fw::fail(text_failed);
    rc = perform();
    // The server saying no (no such file, no SIZE command) reads as empty. A broken or stalled
    // connection does not: the caller would take it for a shrunken file and start over.
    if (rc != CURLE_OK) {
      if (stopped()) return fw::fail(fw::stopped_text);
      if (is_refusal(rc)) return file_slice{};
      return fw::fail(error_text(rc));
    }
    curl_off_t size = -1;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
      return file_slice{};
    const auto known = static_cast<std::uint64_t>(size);
    if (known <= offset) return file_slice{known, {}};

    // RETR of the whole file: the server may not resume, and the size may have moved since.
    slice_sink sink{offset, limit};
    rc = prepare(url_for(path, false));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &keep_slice);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (rc != CURLE_OK) return fw::fail(text_failed);
    rc = perform();
    if (rc != CURLE_OK) return failed(error_text(rc));
    return file_slice{known, std::move(sink.bytes)};
  }

  // libcurl's clean-up sends QUIT on the open control connection and ignores its answer.
  void close() override { curl_.reset(); }

 private:
  // The entries of a listing, or of a STAT reply: its lines may carry the reply code ("213-") or
  // start with a blank, and its first and last lines are no entries.
  static std::vector<dir_entry> entries_in(std::string_view listing) {
    std::vector<dir_entry> out;
    while (!listing.empty()) {
      const auto end = std::min(listing.find('\n'), listing.size());
      std::string_view line = listing.substr(0, end);
      listing.remove_prefix(std::min(end + 1, listing.size()));
      if (line.size() >= 4 && (line[3] == '-' || line[3] == ' ') &&
          std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        line.remove_prefix(4);
      while (line.starts_with(' ')) line.remove_prefix(1);
      if (auto e = parse_list_line(line)) out.push_back(std::move(*e));
    }
    // A link's mode is that of the file it points to where that file is in this folder; a target
    // elsewhere would take a listing of its own.
    for (auto& e : out) {
      if (e.link.empty() || e.link.find('/') != std::string::npos) continue;
      const auto target = std::find_if(out.begin(), out.end(), [&](const dir_entry& t) {
        return t.name == e.link && t.link.empty() && !t.is_dir;
      });
      if (target != out.end()) e.mode = target->mode;
    }
    return out;
  }

  CURLcode list_with(const std::string& path, const char* command, std::string& listing) {
    CURLcode rc = prepare(url_for(path, true));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_CUSTOMREQUEST, command);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &collect);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, static_cast<void*>(&listing));
    if (rc == CURLE_OK) rc = perform();
    return rc;
  }

  // Hidden files too (a replacement's leftover temporary, an .htaccess): servers such as vsftpd
  // leave them out of a plain LIST. First as the reply to STAT, which needs no data connection:
  // over TLS one costs about as much as a small upload. Only a reply that lists the folder itself
  // (".") is its listing: vsftpd answers for a path it can't open with what matches its name in
  // the folder above. A server that refuses "-a", or takes it for a name and finds nothing (a
  // listing with -a holds at least "." and ".."), is asked again without it; that LIST's failure
  // is the error.
  fw::result<std::vector<dir_entry>> listing_of(const std::string& path) {
    std::string listing;
    if (safe_path(path) && quote({"STAT -a " + path}, &listing) == CURLE_OK)
      if (auto out = entries_in(listing); std::ranges::any_of(out, [](const dir_entry& e) { return e.name == "."; }))
        return out;
    listing.clear();
    if (list_with(path, "LIST -a", listing) != CURLE_OK || listing.empty()) {
      listing.clear();
      if (const CURLcode rc = list_with(path, "LIST", listing); rc != CURLE_OK) return failed(error_text(rc));
    }
    return entries_in(listing);
  }

  // The login folder is where libcurl returns before each request, so a relative path always
  // means the same folder; "%2F" makes libcurl start from the root instead.
  std::string url_for(const std::string& path, bool folder) const {
    std::string url = base_url_ + "/";
    std::string_view rest = path;
    if (rest.starts_with('/')) {
      url += "%2F";
      while (rest.starts_with('/')) rest.remove_prefix(1);
    }
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      if (!piece.empty()) {
        const curl_text escaped(curl_easy_escape(curl_.get(), piece.data(), static_cast<int>(piece.size())));
        if (escaped) url += escaped.get();
      }
      if (slash == std::string_view::npos) break;
      url += '/';
      rest.remove_prefix(slash + 1);
    }
    if (folder && url.back() != '/') url += '/';
    return url;
  }

  // Every request starts from the same settings: a reset keeps the live connection and the TLS
  // session, which is all that should carry over from the one before.
  CURLcode prepare(const std::string& url) {
    CURL* h = curl_.get();
    if (!h) return CURLE_FAILED_INIT;
    curl_easy_reset(h);
    log_.clear();
    errors_[0] = '\0';
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "ftp");
    set(CURLOPT_PROXY, "");  // an ftp_proxy from the environment would see the password
    set(CURLOPT_NOSIGNAL, 1L);
    if (pins_) set(by_resolve_ ? CURLOPT_RESOLVE : CURLOPT_CONNECT_TO, pins_.get());
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&sockets_));
    set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&sockets_));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&stop_)));
    set(CURLOPT_USERNAME, username_.c_str());
    set(CURLOPT_PASSWORD, password_.c_str());
    set(CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    set(CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_timeout_s);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, stall_timeout_s);
    // Passive mode with PASV only: EPSV and EPRT are newer than some hosting servers.
    set(CURLOPT_FTP_USE_EPSV, 0L);
    set(CURLOPT_FTP_USE_EPRT, 0L);
    set(CURLOPT_FTP_SKIP_PASV_IP, 1L);
    set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    set(CURLOPT_TRANSFERTEXT, 0L);
    if (tls_) {
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      set(CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
      set(CURLOPT_SSL_SESSIONID_CACHE, 1L);  // data connections resume the control one's session
      // With libcurl older than 8.9.0 and TLS 1.3, a download after an upload on the same
      // connection now and again loses its last bytes ("transfer closed with 1 bytes remaining to
      // read"); 8.9.0 reworked how FTPS data connections are shut down. TLS 1.2 doesn't show it.
      if (curl_version_info(CURLVERSION_NOW)->version_num < 0x080900)
        set(CURLOPT_SSLVERSION,
            static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    // Nothing reaches stdout: libcurl writes a body-less request's made-up headers there.
    set(CURLOPT_HEADERFUNCTION, &discard);
    set(CURLOPT_WRITEFUNCTION, &discard);
    set(CURLOPT_ERRORBUFFER, errors_.data());
    set(CURLOPT_VERBOSE, 1L);  // feeds on_debug, which keeps the dialogue; nothing is printed
    set(CURLOPT_DEBUGFUNCTION, &on_debug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(&log_));
    return rc;
  }

  CURLcode perform() { return curl_easy_perform(curl_.get()); }

  bool stopped() const { return stop_.requested(); }
  // A failure after a stop is the stop's, whatever libcurl made of the shut sockets.
  static fw::failure failed(std::string text) { return fw::fail_unless_stopped(std::move(text)); }

  // {error} of the messages: the server's refusal, else libcurl's account of the failure.
  std::string error_text(CURLcode rc) const {
    if (const std::string& said = log_.last_reply;
        is_refusal(rc) && !said.empty() && (said.front() == '4' || said.front() == '5'))
      return said;
    if (rc == CURLE_COULDNT_CONNECT) {
      long os_error = 0;
      if (curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
        return std::strerror(static_cast<int>(os_error));
    }
    if (errors_[0] != '\0') return trimmed(errors_.data());
    return curl_easy_strerror(rc);
  }

  // "600", "4755": what SITE CHMOD takes.
  static std::string octal(unsigned mode) {
    std::string out;
    for (; mode; mode >>= 3) out.insert(out.begin(), static_cast<char>('0' + (mode & 7)));
    return out.size() < 3 ? std::string(3 - out.size(), '0') + out : out;
  }

  // One command on the control connection; the error is the server's refusal.
  fw::result<void> command(std::string_view verb, const std::string& path) {
    if (!safe_path(path)) return fw::fail("Bad path");
    if (const CURLcode rc = quote({std::string(verb) + " " + path}); rc != CURLE_OK) return failed(error_text(rc));
    return {};
  }

  // Commands on the control connection, in order; the first refusal ends them. They go after the
  // request, once libcurl has gone back to the login folder, so a relative path means what it
  // says. A refusal fails the request but leaves the connection up. The reply to a STAT goes to
  // `status`.
  CURLcode quote(std::initializer_list<std::string> lines, std::string* status = nullptr) {
    slist_ptr after;
    for (const auto& line : lines) {
      curl_slist* longer = curl_slist_append(after.get(), line.c_str());
      if (!longer) return CURLE_OUT_OF_MEMORY;
      (void)after.release();
      after.reset(longer);
    }
    CURLcode rc = prepare(url_for("", true));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_NOBODY, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), CURLOPT_POSTQUOTE, after.get());
    log_.status = status;
    return rc == CURLE_OK ? perform() : rc;
  }

  // The stop's callback and the sockets it shuts outlive the handle, whose clean-up closes them.
  const fw::stop_signal& stop_;
  live_sockets sockets_;
  std::stop_callback<shut_sockets> on_stop_;
  curl_ptr curl_;
  slist_ptr pins_;
  bool by_resolve_;
  std::string host_;
  std::uint16_t port_;
  bool tls_;
  std::string username_;
  std::string password_;
  std::string base_url_;
  dialogue log_;
  std::array<char, CURL_ERROR_SIZE> errors_{};
};

}  // namespace

fw::result<std::unique_ptr<remote>> connect_ftp(const endpoint& e, bool tls) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto r = std::make_unique<ftp_remote>(e, tls, fw::this_thread_stop());
  if (auto opened = r->open(); !opened) return opened.error();
  return std::unique_ptr<remote>(std::move(r));
}

}  // namespace vistrel::sftp
