#include "fw/sql_bridge.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fw/handle.hpp"
#include "fw/result.hpp"

namespace fw {
namespace {

using json = nlohmann::json;

// close_v2 never fails for a live handle; every statement is finalised by its own owner first.
using db_ptr = std::unique_ptr<sqlite3, c_free<sqlite3_close_v2>>;
using stmt_ptr = std::unique_ptr<sqlite3_stmt, c_free<sqlite3_finalize>>;

constexpr std::string_view scheme = "sqlite:";

std::string not_open(std::string_view db) { return "The database " + std::string(db) + " isn't open."; }

// ---- JSON text, written straight from SQLite's buffers -------------------------------------

// Length of the well-formed UTF-8 sequence at p, or 0 with `skip` set to the length of its
// longest ill-formed prefix (at least 1), which becomes one U+FFFD as Unicode recommends.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& skip) {
  const unsigned char c = p[0];
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte; later ones are always 80..BF
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= n || p[k] < lo || p[k] > hi) {
      skip = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the stretch still to be copied as it is
  std::size_t i = 0;
  out += '"';
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t skip = 0;
      if (const std::size_t len = utf8_sequence(p + i, n - i, skip)) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += skip;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];  // the longest shortest-form double is 24 characters
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_column(std::string& out, sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      append_number(out, sqlite3_column_int64(st, col));
      return;
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, col);
      if (std::isfinite(d)) append_number(out, d);
      else out += "null";  // JSON has no infinity or NaN
      return;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      append_json_string(out, text ? std::string_view(text, len) : std::string_view());
      return;
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      const int len = sqlite3_column_bytes(st, col);
      out += '[';
      for (int k = 0; bytes && k < len; ++k) {
        if (k) out += ',';
        append_number(out, static_cast<unsigned>(bytes[k]));
      }
      out += ']';
      return;
    }
    default:
      out += "null";
  }
}

// ---- What the page may do --------------------------------------------------------------------

// The page names its database only through "sqlite:NAME"; ATTACH and VACUUM INTO would let its
// SQL create or open files anywhere the user can write.
struct fence {
  bool preparing = false;             // compiling the page's own statement, not running it
  const char* refused = nullptr;      // why the current statement was stopped
  bool in_batch = false;              // running a batch's statements, whose transaction is the batch's
  bool controls_transaction = false;  // the text compiled has a BEGIN, COMMIT, ROLLBACK, SAVEPOINT or RELEASE
};

constexpr const char* batch_transaction =
    "A batch runs as one transaction, so its statements must not use BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE.";

int authorize(void* p, int action, const char* file, const char*, const char*, const char*) noexcept {
  auto& f = *static_cast<fence*>(p);
  if (action == SQLITE_ATTACH) {
    // Running VACUUM attaches its work copy: an unnamed temporary file for VACUUM, the target
    // for VACUUM INTO. The page's own ATTACH is seen while it is compiled.
    if (!f.preparing && file && !*file) return SQLITE_OK;
    f.refused = f.preparing ? "Attaching other database files isn't allowed."
                            : "Copying the database into another file isn't allowed.";
    return SQLITE_DENY;
  }
  if (action == SQLITE_DETACH) {
    f.refused = "Detaching databases isn't allowed.";
    return SQLITE_DENY;
  }
  // Seen only while compiled. In a batch, a COMMIT would let the statements after it go in one by
  // one, and a ROLLBACK (then BEGIN) or ROLLBACK TO would undo ones the answer still counts.
  if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) {
    f.controls_transaction = true;
    if (!f.in_batch) return SQLITE_OK;
    f.refused = batch_transaction;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// The text of the statement's failure: ours when the fence stopped it, else SQLite's.
std::string failure_text(sqlite3* db, const fence& f) { return f.refused ? f.refused : sqlite3_errmsg(db); }

// ---- Binding ---------------------------------------------------------------------------------

// SQLite numbers "$N" parameters by first appearance, not by N, so every parameter is bound by
// its name: "$N", "?N", ":N" and "@N" take values[N-1]; a bare "?" takes the value at its own index.
result<void> bind_all(sqlite3_stmt* st, const json& values) {
  const int count = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= count; ++i) {
    const char* raw_name = sqlite3_bind_parameter_name(st, i);
    const std::string label = raw_name ? raw_name : "?" + std::to_string(i);
    std::size_t slot = static_cast<std::size_t>(i);
    if (raw_name) {
      const std::string_view digits = std::string_view(raw_name).substr(1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return fail("The query parameter " + label + " isn't numbered; use $1, $2, … instead.");
    }
    if (slot == 0 || slot > values.size()) return fail("The query parameter " + label + " has no value.");

    const json& v = values[slot - 1];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case json::value_t::null:
        rc = sqlite3_bind_null(st, i);
        break;
      case json::value_t::boolean:
        rc = sqlite3_bind_int(st, i, v.get<bool>() ? 1 : 0);
        break;
      case json::value_t::number_integer:
        rc = sqlite3_bind_int64(st, i, v.get<std::int64_t>());
        break;
      case json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        rc = u <= static_cast<std::uint64_t>(INT64_MAX) ? sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(u))
                                                         : sqlite3_bind_double(st, i, static_cast<double>(u));
        break;
      }
      case json::value_t::number_float:
        rc = sqlite3_bind_double(st, i, v.get<double>());
        break;
      case json::value_t::string: {
        // The values outlive every statement of the call, so SQLite may read the text in place.
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case json::value_t::array: {
        std::string bytes;
        bytes.reserve(v.size());
        for (const json& b : v) {
          const bool is_byte = (b.is_number_unsigned() && b.get<std::uint64_t>() <= 255) ||
                               (b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() >= 0 &&
                                b.get<std::int64_t>() <= 255);
          if (!is_byte) return fail("The value for " + label + " is an array that isn't all bytes (0 to 255).");
          bytes += static_cast<char>(b.get<std::int64_t>());
        }
        // data() is never null, so an empty array binds an empty blob rather than NULL.
        rc = sqlite3_bind_blob64(st, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        break;
      }
      default:
        return fail("The value for " + label + " must be null, a boolean, a number, a string or an array of bytes.");
    }
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(st)));
  }
  return {};
}

// ---- Running statements ----------------------------------------------------------------------

// The statements of one connection's one-statement texts, kept prepared by their exact text; past
// the bound the least recently used is finalised. Preparing a wide SELECT again on every call
// cost more than running it.
class statement_cache {
 public:
  // The statement kept for `sql`, now the most recently used; null when there is none.
  sqlite3_stmt* find(std::string_view sql) {
    const auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return order_.front().second.get();
  }

  void add(std::string sql, stmt_ptr st) {
    order_.emplace_front(std::move(sql), std::move(st));
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > capacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  static constexpr std::size_t capacity = 64;
  std::list<std::pair<std::string, stmt_ptr>> order_;  // most recently used first
  std::unordered_map<std::string_view, decltype(order_)::iterator> index_;  // views of order_'s texts
};

// What only the connection's own thread touches.
struct link {
  std::filesystem::path folder;
  std::string name;  // NAME of "sqlite:NAME"
  db_ptr db;
  statement_cache statements;  // after db: finalised before it closes
  fence guard;  // the authorizer's; stays put, as the link is never moved
};

// Finalises the kept statements first, so the handle really closes (close_v2 would wait for them).
void close_db(link& l) {
  l.statements.clear();
  l.db.reset();
}

// Reset, a statement holds no read lock between calls; unbound, it holds no pointer into the
// call's values, which SQLite reads in place.
void put_back(sqlite3_stmt* st) noexcept {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

template <class F>
result<void> run_once(sqlite3_stmt* st, const json& values, F& each) {
  const std::unique_ptr<sqlite3_stmt, c_free<put_back>> back(st);
  if (auto bound = bind_all(st, values); !bound) return bound.error();
  return each(st);
}

// Prepares and binds each statement of `sql` in turn and hands it to `each`. A text that is one
// statement keeps it for the next call of the same text once it has run without failing, so
// whatever the authorizer refuses is never kept; nor is a statement that controls the transaction,
// which a batch can refuse only while compiling it. SQLite compiles a kept statement again itself
// when the schema has changed, and a PRAGMA (which acts while compiled) on every run.
template <class F>
result<void> each_statement(link& l, const std::string& sql, const json& values, F&& each) {
  if (sql.size() >= static_cast<std::size_t>(INT_MAX)) return fail("The query is too long.");
  l.guard.refused = nullptr;  // a refusal of an earlier call must not name this one's failure
  l.guard.controls_transaction = false;
  if (sqlite3_stmt* kept = l.statements.find(sql)) return run_once(kept, values, each);

  sqlite3* db = l.db.get();
  stmt_ptr first;  // the text's first statement
  int count = 0;
  const char* p = sql.data();
  const char* const end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    l.guard.refused = nullptr;
    l.guard.preparing = true;
    const unsigned flags = count == 0 ? SQLITE_PREPARE_PERSISTENT : 0;
    const int rc = sqlite3_prepare_v3(db, p, static_cast<int>(end - p), flags, &raw, &tail);
    l.guard.preparing = false;
    stmt_ptr st(raw);
    if (rc != SQLITE_OK) return fail(failure_text(db, l.guard));
    if (!st) {
      if (!tail || tail <= p) break;  // nothing left that SQLite will read
      p = tail;
      continue;  // only whitespace or a comment
    }
    p = tail;
    if (auto done = run_once(st.get(), values, each); !done) return done.error();
    if (++count == 1) first = std::move(st);
  }
  if (count == 1 && !l.guard.controls_transaction) l.statements.add(sql, std::move(first));
  return {};
}

// Runs every statement of `sql`, adding the rows they changed to `affected`. With `rows`, each row
// they answer is appended to it as a JSON object, after a comma once it holds more than `start`.
result<void> run_text(link& l, const std::string& sql, const json& values, sqlite3_int64& affected,
                      std::string* rows = nullptr, std::size_t start = 0) {
  sqlite3* db = l.db.get();
  return each_statement(l, sql, values, [&](sqlite3_stmt* st) -> result<void> {
    const sqlite3_int64 before = sqlite3_total_changes64(db);
    // `"name":`, escaped once, at the first row: a kept statement that SQLite compiles again
    // for a changed schema has its new columns only once stepped.
    std::vector<std::string> keys;
    int cols = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!rows) continue;
      if (keys.empty()) {
        cols = sqlite3_column_count(st);
        keys.resize(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) {
          const char* name = sqlite3_column_name(st, c);
          append_json_string(keys[c], name ? name : "");
          keys[c] += ':';
        }
      }
      std::string& out = *rows;
      if (out.size() > start) out += ',';
      out += '{';
      for (int c = 0; c < cols; ++c) {
        if (c) out += ',';
        out += keys[c];
        append_column(out, st, c);
      }
      out += '}';
    }
    if (rc != SQLITE_DONE) return fail(failure_text(db, l.guard));
    // sqlite3_changes keeps the previous write's count across reads and DDL, so it only counts
    // for a statement that changed something.
    if (sqlite3_total_changes64(db) != before) affected += sqlite3_changes64(db);
    return {};
  });
}

void append_write(std::string& out, sqlite3* db, sqlite3_int64 affected) {
  out += "\"rowsAffected\":";
  append_number(out, affected);
  out += ",\"lastInsertId\":";
  append_number(out, sqlite3_last_insert_rowid(db));
}

result<std::string> run_execute(link& l, const std::string& sql, const json& values) {
  sqlite3_int64 affected = 0;
  if (auto ran = run_text(l, sql, values, affected); !ran) return ran.error();
  std::string out = "{";
  append_write(out, l.db.get(), affected);
  out += '}';
  return out;
}

result<std::string> run_select(link& l, const std::string& sql, const json& values) {
  std::string out = "[";
  sqlite3_int64 affected = 0;
  if (auto ran = run_text(l, sql, values, affected, &out, 1); !ran) return ran.error();
  out += ']';
  return out;
}

result<std::string> text_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fail(std::string("The argument ") + key + " is missing.");
  if (!it->is_string()) return fail(std::string("The argument ") + key + " must be a string.");
  return it->get<std::string>();
}

// One statement of a batch, checked before the batch starts.
struct batch_item {
  std::string sql;
  json values;
};

result<std::vector<batch_item>> batch_items(json& statements) {
  static constexpr const char* shape = "The argument statements must be a list of {query, values}.";
  if (!statements.is_array()) return fail(shape);
  std::vector<batch_item> items;
  items.reserve(statements.size());
  for (json& s : statements) {
    if (!s.is_object()) return fail(shape);
    auto sql = text_arg(s, "query");
    if (!sql) return sql.error();
    if (sql->find('\0') != std::string::npos) return fail("The query must not contain a NUL character.");
    json values = json::array();
    if (auto it = s.find("values"); it != s.end() && !it->is_null()) {
      if (!it->is_array()) return fail("The argument values must be an array.");
      values = std::move(*it);
    }
    items.push_back({std::move(*sql), std::move(values)});
  }
  return items;
}

void batch_over(fence* f) noexcept { f->in_batch = false; }

result<void> exec_plain(link& l, const char* sql) {
  if (sqlite3_exec(l.db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(failure_text(l.db.get(), l.guard));
  return {};
}

// The statements in order in one BEGIN IMMEDIATE … COMMIT, answering each one's rows, rows
// changed and last inserted id. A failure leaves the transaction for the caller to roll back.
result<std::string> run_batch(link& l, const std::vector<batch_item>& items) {
  if (items.empty()) return std::string("[]");
  sqlite3* db = l.db.get();
  // BEGIN IMMEDIATE meets a lock held elsewhere as any write does: after the busy timeout, with
  // SQLite's own text, which the page retries on.
  if (auto begun = exec_plain(l, "BEGIN IMMEDIATE"); !begun) return begun.error();
  l.guard.in_batch = true;
  const std::unique_ptr<fence, c_free<batch_over>> over(&l.guard);
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += "{\"rows\":[";
    const std::size_t start = out.size();
    sqlite3_int64 affected = 0;
    if (auto ran = run_text(l, item.sql, item.values, affected, &out, start); !ran) return ran.error();
    out += "],";
    append_write(out, db, affected);
    out += '}';
  }
  l.guard.in_batch = false;  // its own COMMIT is no statement of the batch
  if (auto done = exec_plain(l, "COMMIT"); !done) return done.error();
  out += ']';
  return out;
}

// ---- One connection, one thread ------------------------------------------------------------

result<void> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);  // mkdir reports
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return fail("The database folder can't be created: " + std::generic_category().message(err) + ".");
  }
  return {};
}

result<void> open(link& l) {
  if (l.db) return {};
  if (auto made = make_folder(l.folder); !made) return made.error();
  sqlite3* raw = nullptr;
  // NOMUTEX: the handle never leaves this connection's thread.
  const int rc = sqlite3_open_v2((l.folder / l.name).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_ptr db(raw);  // owned before the check: a failed open still leaves a handle to close
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Defensive mode also shuts out the SQL that could corrupt the file (writable_schema and the like).
  if (sqlite3_set_authorizer(raw, authorize, &l.guard) != SQLITE_OK ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
    return fail("The database can't be opened with its safeguards.");
  l.db = std::move(db);
  return {};
}

// Runs f, and turns anything it throws into the call's rejection.
template <class F>
void guarded(const responder& reply, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject("The database call failed.");
  }
}

// A serial queue of work on one database file, run by its own thread.
class connection {
 public:
  using job = std::function<void(link&)>;

  // `previous` is the same file's earlier connection, still finishing its queue after a close:
  // this one opens only once that one has closed, so the page's order of calls holds.
  connection(std::filesystem::path folder, std::string name, std::shared_future<void> previous)
      : name_(name),
        link_{std::move(folder), std::move(name), nullptr, {}, {}},
        previous_(std::move(previous)),
        finished_(ended_.get_future().share()),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  // jthread: asks the thread to stop, which it does once the queue is empty, and joins.
  ~connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  const std::string& name() const { return name_; }

  void post(job j) {  // any thread
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(j));
    }
    ready_.notify_one();
  }

  // No more work will come: the thread runs what is queued, closes the handle and ends.
  void finish() { thread_.request_stop(); }

  std::shared_future<void> finished() const { return finished_; }
  bool ended() const { return finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  void run(std::stop_token stop) {
    if (previous_.valid()) previous_.wait();
    for (;;) {
      job j;
      {
        std::unique_lock lock(mutex_);
        // Returns false only when stopped with nothing left, so queued work always runs.
        if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) break;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        j(link_);
      } catch (...) {
        // Each job answers its own call; the thread must outlive a job that throws.
      }
    }
    close_db(link_);
    ended_.set_value();
  }

  const std::string name_;
  link link_;
  std::shared_future<void> previous_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<job> queue_;
  std::promise<void> ended_;
  std::shared_future<void> finished_;
  std::jthread thread_;  // last: starts after, and is joined before, everything it uses
};

// Answers a close once every connection it closed has closed: the last job to let go answers.
struct close_answer {
  explicit close_answer(responder r) : reply(std::move(r)) {}
  ~close_answer() {
    try {
      reply.resolve(true);
    } catch (...) {
    }
  }
  close_answer(const close_answer&) = delete;
  close_answer& operator=(const close_answer&) = delete;
  responder reply;
};

bool good_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

class sql_bridge final : public bridge {
 public:
  explicit sql_bridge(std::filesystem::path folder) : folder_(std::move(folder)) {
    // "/x/data/" would make create_directories build the folder itself, with the default mode.
    if (!folder_.has_filename()) folder_ = folder_.parent_path();
  }

  std::string_view name() const override { return "sql"; }

  bool handle(std::string_view op, invocation& inv) override {
    void (sql_bridge::*h)(invocation&) = nullptr;
    if (op == "load") h = &sql_bridge::load;
    else if (op == "execute") h = &sql_bridge::execute;
    else if (op == "select") h = &sql_bridge::select;
    else if (op == "batch") h = &sql_bridge::batch;
    else if (op == "close") h = &sql_bridge::close;
    else return false;
    try {
      reap();
      if (!inv.args.is_object()) inv.reply.reject("The arguments must be an object.");
      else (this->*h)(inv);
    } catch (const std::exception& e) {
      inv.reply.reject(e.what());
    }
    return true;
  }

 private:
  void load(invocation& inv) {
    auto db = text_arg(inv.args, "db");
    if (!db) return inv.reply.reject(db.error().text);
    if (!db->starts_with(scheme)) return inv.reply.reject("Only sqlite: databases can be opened.");
    std::string file = db->substr(scheme.size());
    if (!good_name(file)) return inv.reply.reject("Bad name");

    auto it = open_.find(file);
    if (it == open_.end()) {
      std::shared_future<void> previous;
      for (const auto& c : closing_)
        if (c->name() == file) previous = c->finished();  // the latest waits for any older one
      it = open_.emplace(file, std::make_unique<connection>(folder_, file, std::move(previous))).first;
    }
    // Every load tries the open again, so a failed one can be retried.
    it->second->post([reply = inv.reply, db = std::move(*db)](link& l) {
      guarded(reply, [&] {
        if (auto opened = open(l); opened) reply.resolve(db);
        else reply.reject(opened.error().text);
      });
    });
  }

  void execute(invocation& inv) { query(inv, false); }
  void select(invocation& inv) { query(inv, true); }

  void query(invocation& inv, bool rows) {
    auto db = text_arg(inv.args, "db");
    if (!db) return inv.reply.reject(db.error().text);
    auto sql = text_arg(inv.args, "query");
    if (!sql) return inv.reply.reject(sql.error().text);
    if (sql->find('\0') != std::string::npos) return inv.reply.reject("The query must not contain a NUL character.");
    json values = json::array();
    if (auto it = inv.args.find("values"); it != inv.args.end() && !it->is_null()) {
      if (!it->is_array()) return inv.reply.reject("The argument values must be an array.");
      values = std::move(*it);
    }
    connection* c = find(*db);
    if (!c) return inv.reply.reject(not_open(*db));
    c->post([reply = inv.reply, sql = std::move(*sql), values = std::move(values), rows](link& l) {
      answer(l, reply, [&] { return rows ? run_select(l, sql, values) : run_execute(l, sql, values); });
    });
  }

  // Several statements, each with its own values, in one transaction and one round trip.
  void batch(invocation& inv) {
    auto db = text_arg(inv.args, "db");
    if (!db) return inv.reply.reject(db.error().text);
    auto it = inv.args.find("statements");
    if (it == inv.args.end() || it->is_null()) return inv.reply.reject("The argument statements is missing.");
    auto items = batch_items(*it);
    if (!items) return inv.reply.reject(items.error().text);
    connection* c = find(*db);
    if (!c) return inv.reply.reject(not_open(*db));
    c->post([reply = inv.reply, items = std::move(*items)](link& l) {
      answer(l, reply, [&] { return run_batch(l, items); });
    });
  }

  template <class F>
  static void answer(link& l, const responder& reply, F&& run) {
    guarded(reply, [&] {
      if (!l.db) return reply.reject(not_open(std::string(scheme) + l.name));  // its load failed
      auto out = run();
      if (out) return reply.resolve_json(std::move(*out));
      // A call that fails inside its own BEGIN … COMMIT would leave the connection in the
      // transaction, and every later call of every module would join it.
      if (!sqlite3_get_autocommit(l.db.get())) sqlite3_exec(l.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      reply.reject(out.error().text);
    });
  }

  void close(invocation& inv) {
    const auto arg = inv.args.find("db");
    const bool one = arg != inv.args.end() && !arg->is_null();
    if (one && !arg->is_string()) return inv.reply.reject("The argument db must be a string.");
    auto answer = std::make_shared<close_answer>(inv.reply);
    if (one) {
      const auto& db = arg->get_ref<const std::string&>();
      auto it = db.starts_with(scheme) ? open_.find(db.substr(scheme.size())) : open_.end();
      if (it == open_.end()) return inv.reply.reject(not_open(db));
      retire(it, answer);
    } else {
      while (!open_.empty()) retire(open_.begin(), answer);
    }
  }

  using table = std::map<std::string, std::unique_ptr<connection>, std::less<>>;

  void retire(table::iterator it, const std::shared_ptr<close_answer>& answer) {
    it->second->post([answer](link& l) { close_db(l); });
    it->second->finish();
    closing_.push_back(std::move(it->second));
    open_.erase(it);
  }

  connection* find(std::string_view db) {
    if (!db.starts_with(scheme)) return nullptr;
    const auto it = open_.find(db.substr(scheme.size()));
    return it == open_.end() ? nullptr : it->second.get();
  }

  // Joins closed connections whose threads have ended; that join does not wait.
  void reap() { std::erase_if(closing_, [](const auto& c) { return c->ended(); }); }

  std::filesystem::path folder_;
  table open_;
  std::vector<std::unique_ptr<connection>> closing_;  // finishing their queue after a close
};

}  // namespace

std::unique_ptr<bridge> make_sql_bridge(std::filesystem::path folder) {
  return std::make_unique<sql_bridge>(std::move(folder));
}

}  // namespace fw
