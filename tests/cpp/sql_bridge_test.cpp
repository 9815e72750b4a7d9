/*
 * Tests drive the "sql" bridge from fw::make_sql_bridge through calls::send and calls::settle,
 * checking each answer's ok flag and its payload text. Each test gets a fresh temporary root whose
 * data folder does not exist yet, and ops on a database only work after "load" has opened it. The
 * cases cover database names, argument shapes, parameter binding, how values round-trip into JSON,
 * transactions and batches, reuse of prepared statements, refusal of other database files, and
 * close. Queued calls are checked to finish in the order they were sent. Where a second connection
 * is needed, the tests open the file directly with the sqlite3 C API.
 */
#include "fw/sql_bridge.hpp"

#include "calls.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using calls::answer;

// Plain substring check, used where only part of a refusal is pinned down, such as a word of an
// argument error or sqlite's own message.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using calls::settle;

// The statements of front/core/data/schema.ts in file order, which is the order db.ts runs them in:
// every string literal, comments skipped.
std::vector<std::string> app_schema() {
  // Collects every quoted literal from the schema source. A "//" skips to the end of its line. A
  // ', " or ` opens a literal that ends at the next copy of the same character, with no escape
  // handling. For example, x = 'a"b'; // 'c' yields only a"b.
  const fs::path file = test_paths::source_dir() / "front/core/data/schema.ts";
  std::ifstream in(file);
  // EXPECT, not ASSERT: an unreadable file yields an empty list, and the caller's ASSERT_GT on the
  // table count then fails.
  EXPECT_TRUE(in) << file;
  const std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (ts.compare(i, 2, "//") == 0) {
      i = ts.find('\n', i);
      // A comment on the last line with no newline ends the scan; without the break, ++i would
      // wrap npos round to zero.
      if (i == std::string::npos) break;
    } else if (ts[i] == '\'' || ts[i] == '"' || ts[i] == '`') {
      const std::size_t end = ts.find(ts[i], i + 1);
      // An unterminated literal stops the scan instead of taking the rest of the file.
      if (end == std::string::npos) break;
      out.push_back(ts.substr(i + 1, end - i - 1));
      // The loop's ++i then resumes just past the closing quote.
      i = end;
    }
  }
  return out;
}

class SqlBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vistrel-sql-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place through the writable buffer, so on success tmpl holds
    // the created directory's path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    folder = root / "data";  // missing: the bridge makes it
    // Built with only the path. The first two tests show the folder appears on the first accepted
    // load, not here.
    sql = fw::make_sql_bridge(folder);
  }
  void TearDown() override {
    // The bridge goes first so its connections close and its queued work ends before the files
    // under root are deleted.
    sql.reset();
    fs::remove_all(root);
  }

  // Hands the call over and returns at once, like the page does.
  std::future<answer> send(std::string_view op, json args, fw::bridge* target = nullptr) {
    // The target parameter lets a test route calls to a second bridge, as
    // FailedOpenIsReportedAndCanBeRetried does.
    return calls::send(target ? *target : *sql, op, std::move(args));
  }

  answer call(std::string_view op, json args) {
    auto f = send(op, std::move(args));
    return settle(f);
  }

  // On a refusal the failure is recorded but null is returned, so the test keeps running and
  // reports later checks as well.
  json ok(std::string_view op, json args) {
    const answer a = call(op, std::move(args));
    EXPECT_TRUE(a.ok) << op << ": " << a.payload;
    return a.ok ? json::parse(a.payload) : json();  // throws, failing the test, on invalid JSON or UTF-8
  }

  // Returns the payload, which on refusal is the error text the tests compare against exact
  // messages.
  std::string refused(std::string_view op, json args) {
    const answer a = call(op, std::move(args));
    EXPECT_FALSE(a.ok) << op << " answered " << a.payload;
    return a.payload;
  }

  // The values key is always sent, as an empty array by default, and the database defaults to
  // sqlite:t.db.
  json rows(const std::string& query, json values = json::array(), const std::string& db = "sqlite:t.db") {
    return ok("select", {{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  json exec(const std::string& query, json values = json::array(), const std::string& db = "sqlite:t.db") {
    return ok("execute", {{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  // A successful load answers with the same db string it was given.
  void load(const std::string& db = "sqlite:t.db") { EXPECT_EQ(ok("load", {{"db", db}}), db); }

  // mkdtemp directory holding everything a test creates; TearDown removes it whole.
  fs::path root;
  // The bridge's data folder inside root; database names resolve to files in it.
  fs::path folder;
  std::unique_ptr<fw::bridge> sql;
};

TEST_F(SqlBridge, LoadCreatesPrivateFolderAndReusesTheConnection) {
  EXPECT_EQ(sql->name(), "sql");
  load();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0700 means the owner alone can read, write
  // or enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder / "t.db"));

  // A TEMP table lives only on its own connection: seeing it after a second load proves reuse.
  exec("CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES (1)");
  load();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM temp.scratch"), json::parse(R"([{"n":1}])"));
}

TEST_F(SqlBridge, LoadRefusesBadNamesAndOtherKindsOfDatabase) {
  struct case_ {
    const char* name;
    std::string db;
    const char* text;
  };
  // A name must be a single plain file name: any separator, any "..", even inside a name, or an
  // embedded NUL is refused. The scheme must be exactly lowercase "sqlite:".
  const case_ cases[] = {
      {"empty name", "sqlite:", "Bad name"},
      {"slash", "sqlite:a/b.db", "Bad name"},
      {"absolute path", "sqlite:/etc/passwd", "Bad name"},
      {"backslash", "sqlite:a\\b.db", "Bad name"},
      {"parent", "sqlite:..", "Bad name"},
      {"dots inside", "sqlite:a..b", "Bad name"},
      {"NUL byte", std::string("sqlite:a\0b", 10), "Bad name"},
      {"other scheme", "postgres://localhost/app", "Only sqlite: databases can be opened."},
      {"no scheme", "app.db", "Only sqlite: databases can be opened."},
      {"scheme in capitals", "SQLITE:app.db", "Only sqlite: databases can be opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused("load", {{"db", c.db}}), c.text);
  }
  // Validation happens before any disk access, so none of the refused loads created the data
  // folder.
  EXPECT_FALSE(fs::exists(folder)) << "a refused load touched the disk";
}

TEST_F(SqlBridge, ArgumentsOfTheWrongTypeAreRejected) {
  load();
  struct case_ {
    const char* name;
    const char* op;
    json args;
    const char* mentions;
  };
  // Only a word from the message is pinned, the name of the offending argument, so the wording can
  // change without breaking these cases.
  const case_ cases[] = {
      {"arguments not an object", "select", json::array({"sqlite:t.db"}), "object"},
      {"db missing", "execute", {{"query", "SELECT 1"}}, "db"},
      {"db a number", "select", {{"db", 5}, {"query", "SELECT 1"}}, "db"},
      {"load db an array", "load", {{"db", json::array({"sqlite:t.db"})}}, "db"},
      {"close db a boolean", "close", {{"db", true}}, "db"},
      {"query missing", "select", {{"db", "sqlite:t.db"}}, "query"},
      {"query a number", "execute", {{"db", "sqlite:t.db"}, {"query", 1}}, "query"},
      {"values an object", "select", {{"db", "sqlite:t.db"}, {"query", "SELECT $1"}, {"values", {{"a", 1}}}}, "values"},
      {"values a string", "execute", {{"db", "sqlite:t.db"}, {"query", "SELECT $1"}, {"values", "1"}}, "values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = refused(c.op, c.args);
    EXPECT_TRUE(contains(text, c.mentions)) << text;
  }
}

TEST_F(SqlBridge, UnknownOperationIsLeftToTheCaller) {
  // Calls handle directly, without calls::send. Returning false with the reply unanswered leaves
  // the invocation free for something else to answer.
  fw::invocation inv{"plugin:sql|drop", json::object(), fw::responder([](bool, std::string) {}), {}};
  EXPECT_FALSE(sql->handle("drop", inv));
  EXPECT_FALSE(inv.reply.answered());
}

TEST_F(SqlBridge, ParametersBindByTheirNumberNotTheirOrder) {
  load();
  struct case_ {
    const char* name;
    const char* query;
    json values;
    json row;
  };
  // Numbered parameters take values[N - 1] wherever they appear. For "$2 before $1" with {10, 20},
  // a gets 20 and b gets 10. Anonymous ? marks take positions 1, 2 and so on, and extra values are
  // ignored.
  const case_ cases[] = {
      {"$2 before $1", "SELECT $2 AS a, $1 AS b", {10, 20}, {{"a", 20}, {"b", 10}}},
      {"repeated $1", "SELECT $1 AS a, $2 AS b, $1 + $1 AS c", {7, 1}, {{"a", 7}, {"b", 1}, {"c", 14}}},
      {"anonymous ? by position", "SELECT ? AS a, ? AS b", {1, 2}, {{"a", 1}, {"b", 2}}},
      {"?N", "SELECT ?2 AS a, ?1 AS b", {1, 2}, {{"a", 2}, {"b", 1}}},
      {":N and @N", "SELECT :2 AS a, @1 AS b", {1, 2}, {{"a", 2}, {"b", 1}}},
      {"unused values", "SELECT $3 AS a", {1, 2, 3, 4}, {{"a", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(c.query, c.values), json::array({c.row}));
  }
}

TEST_F(SqlBridge, ParameterWithoutAUsableValueIsRejectedByName) {
  load();
  struct case_ {
    const char* name;
    const char* query;
    json values;
    const char* parameter;
  };
  // A parameter with no value, or one that is not numbered from 1, is refused by its own name. An
  // anonymous ? is reported as ?1. A byte array must hold whole numbers from 0 to 255.
  const case_ cases[] = {
      {"value missing", "SELECT $1, $3", {1, 2}, "$3"},
      {"no values", "SELECT ?", json::array(), "?1"},
      {"$0", "SELECT $0", {1}, "$0"},
      {"named, not numbered", "SELECT :who", {1}, ":who"},
      {"object value", "SELECT $1, $2", {1, {{"a", 1}}}, "$2"},
      {"byte above 255", "SELECT $1", {{1, 256}}, "$1"},
      {"negative byte", "SELECT $1", {{-1}}, "$1"},
      {"fractional byte", "SELECT $1", {{1.5}}, "$1"},
      {"nested array", "SELECT $1", {{{1}}}, "$1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = refused("select", {{"db", "sqlite:t.db"}, {"query", c.query}, {"values", c.values}});
    EXPECT_TRUE(contains(text, c.parameter)) << text;
  }
}

TEST_F(SqlBridge, EveryValueTypeGoesInAndComesBack) {
  load();
  struct case_ {
    const char* name;
    json in;
    const char* stored_as;
    json out;
  };
  // JSON types map to sqlite storage classes. Booleans become 0 or 1, and arrays of numbers become
  // blobs and come back as arrays. The uint64 maximum, 18446744073709551615, does not fit in
  // int64, so it is stored as a real and rounds to 2^64 = 18446744073709551616. INT64_MAX passed
  // as uint64 still fits and stays an integer.
  const case_ cases[] = {
      {"null", nullptr, "null", nullptr},
      {"true", true, "integer", 1},
      {"false", false, "integer", 0},
      {"negative integer", -42, "integer", -42},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "integer", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", std::uint64_t{INT64_MAX}, "integer", INT64_MAX},
      {"beyond int64", std::numeric_limits<std::uint64_t>::max(), "real", 18446744073709551616.0},
      {"float", 0.1, "real", 0.1},
      {"text with quotes, escapes and NUL", std::string("a\"\\\n\t\0b", 7), "text", std::string("a\"\\\n\t\0b", 7)},
      {"non-ASCII text", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "text", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"empty text", "", "text", ""},
      {"bytes", {0, 1, 127, 255}, "blob", {0, 1, 127, 255}},
      {"no bytes", json::array(), "blob", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // typeof($1) reports the storage class sqlite chose for the bound value, separately from the
    // value read back.
    const json got = rows("SELECT typeof($1) AS t, $1 AS v", json::array({c.in}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["t"], c.stored_as);
    EXPECT_EQ(got[0]["v"], c.out);
  }
}

TEST_F(SqlBridge, ValuesOnlySqliteCanMakeComeOutAsValidJson) {
  load();
  // fffd is U+FFFD in UTF-8, the replacement character expected wherever the text is not valid
  // UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct case_ {
    const char* name;
    const char* expr;
    json out;
  };
  // Infinities come out as null because JSON has no such number. Reals print all the digits needed
  // to read back the same double, so 0.1 + 0.2 gives 0.30000000000000004. 9007199254740993 is 2^53
  // + 1, which no double holds, so it must be written as an integer. Control characters come out
  // escaped. In the invalid-UTF-8 cases, a truncated sequence becomes one replacement, while
  // surrogate, overlong and out-of-range forms become one per byte.
  const case_ cases[] = {
      {"infinity", "9e999", nullptr},
      {"minus infinity", "-9e999", nullptr},
      {"real keeps all its digits", "0.1 + 0.2", 0.30000000000000004},
      {"integer beyond 2^53", "9007199254740993", 9007199254740993},
      {"control characters", "char(1, 8, 12, 13, 31, 127)", "\x01\b\f\r\x1f\x7f"},
      {"stray byte", "CAST(x'61ff62' AS TEXT)", "a" + fffd + "b"},
      {"truncated sequence is one U+FFFD", "CAST(x'61e28262' AS TEXT)", "a" + fffd + "b"},
      {"text ends mid-sequence", "CAST(x'61f09f98' AS TEXT)", "a" + fffd},
      {"surrogate", "CAST(x'eda080' AS TEXT)", fffd + fffd + fffd},
      {"overlong", "CAST(x'c0af' AS TEXT)", fffd + fffd},
      {"beyond U+10FFFF", "CAST(x'f4908080' AS TEXT)", fffd + fffd + fffd + fffd},
      {"blob", "x'00ff10'", {0, 255, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares the whole answer, a single row with one column v.
    EXPECT_EQ(rows(std::string("SELECT ") + c.expr + " AS v"), json::array({{{"v", c.out}}}));
  }
}

TEST_F(SqlBridge, RowsAreKeyedByColumnNameOrAliasInColumnOrder) {
  load();
  exec("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO people(name) VALUES ('Ann'), ('Bo')");
  // Uses call rather than rows so the raw payload text is compared. Parsing into json would
  // reorder object keys and hide the column order. A column with no alias is keyed by its
  // expression text, "id * 10".
  const answer a = call("select", {{"db", "sqlite:t.db"}, {"query", "SELECT id, name AS who, id * 10 FROM people ORDER BY id"}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"([{"id":1,"who":"Ann","id * 10":10},{"id":2,"who":"Bo","id * 10":20}])");
  // A query that matches nothing answers with an empty array, not null.
  EXPECT_EQ(call("select", {{"db", "sqlite:t.db"}, {"query", "SELECT * FROM people WHERE 0"}}).payload, "[]");

  // A recursive CTE of 10000 rows checks that large results come back complete and in order.
  const json many = rows(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "SELECT i, 'row ' || i AS label FROM n");
  ASSERT_EQ(many.size(), 10000u);
  EXPECT_EQ(many.back(), json::parse(R"({"i":10000,"label":"row 10000"})"));
}

TEST_F(SqlBridge, ExecuteRunsEveryStatementAndCountsItsWrites) {
  load();
  // All statements of one execute share the same values. rowsAffected sums their changes, 1 + 2 =
  // 3, and lastInsertId is the rowid of the last insert, 3.
  EXPECT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
                 "INSERT INTO t(v) VALUES ($1);"
                 "INSERT INTO t(v) VALUES ($2), ($1);",
                 {"a", "b"}),
            json::parse(R"({"rowsAffected":3,"lastInsertId":3})"));
  EXPECT_EQ(rows("SELECT v FROM t ORDER BY id"), json::parse(R"([{"v":"a"},{"v":"b"},{"v":"a"}])"));

  // A read or DDL after a write must not count that write again.
  EXPECT_EQ(exec("UPDATE t SET v = 'z' WHERE id > 1; SELECT count(*) FROM t; CREATE INDEX t_v ON t(v)"),
            json::parse(R"({"rowsAffected":2,"lastInsertId":3})"));
  // execute accepts its own BEGIN and COMMIT. Both 'z' rows are deleted, giving 2, and a trailing
  // comment after the last statement is no error.
  EXPECT_EQ(exec("BEGIN; DELETE FROM t WHERE v = $1; COMMIT; -- trailing comment\n", {"z"})["rowsAffected"], 2);

  // The refusal is sqlite's own message with no prefix, even when an earlier statement in the same
  // call already succeeded.
  EXPECT_EQ(refused("execute", {{"db", "sqlite:t.db"}, {"query", "INSERT INTO t(v) VALUES (1); INSERT INTO missing VALUES (1)"}}),
            "no such table: missing");
  EXPECT_EQ(refused("execute", {{"db", "sqlite:t.db"}, {"query", "SELEC 1"}}), "near \"SELEC\": syntax error");
}

TEST_F(SqlBridge, ACallThatFailsInsideItsTransactionLeavesNothingOpen) {
  load();
  exec("CREATE TABLE t(v UNIQUE)");
  // select can also run several statements, including writes, so both ops must roll back a
  // failure.
  for (const char* op : {"execute", "select"}) {
    EXPECT_EQ(refused(op, {{"db", "sqlite:t.db"},
                           {"query", "BEGIN IMMEDIATE; INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); COMMIT"}}),
              "UNIQUE constraint failed: t.v");
    // Rolled back: the first insert is gone, and the next call runs in its own transaction.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
    // A BEGIN here would fail if the failed call had left its transaction open.
    EXPECT_EQ(exec("BEGIN; INSERT INTO t VALUES (2); COMMIT")["rowsAffected"], 1);
    exec("DELETE FROM t");
  }
}

TEST_F(SqlBridge, BatchRunsEachStatementWithItsOwnValuesAndAnswersEach) {
  load();
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  const std::string insert = "INSERT INTO t(v) VALUES ($1)";
  // Each item gets its own values and its own answer of rows, rowsAffected and lastInsertId. The
  // UPDATE with RETURNING gives rows and 2 changes. The SELECT changes nothing and keeps
  // lastInsertId 2. The last item binds $2 before $1, deletes one row and inserts one, giving 2
  // changes and id 3.
  const json out = ok("batch", {{"db", "sqlite:t.db"},
                                {"statements",
                                 {{{"query", insert}, {"values", {"a"}}},
                                  {{"query", insert}, {"values", {"b"}}},
                                  {{"query", "UPDATE t SET v = v || $1 WHERE id <= 2 RETURNING id"}, {"values", {"!"}}},
                                  {{"query", "SELECT v FROM t ORDER BY id"}},
                                  {{"query", "DELETE FROM t WHERE v = $2; INSERT INTO t(v) VALUES ($1)"}, {"values", {"c", "a!"}}}}}});
  EXPECT_EQ(out, json::parse(R"([
    {"rows":[],"rowsAffected":1,"lastInsertId":1},
    {"rows":[],"rowsAffected":1,"lastInsertId":2},
    {"rows":[{"id":1},{"id":2}],"rowsAffected":2,"lastInsertId":2},
    {"rows":[{"v":"a!"},{"v":"b!"}],"rowsAffected":0,"lastInsertId":2},
    {"rows":[],"rowsAffected":2,"lastInsertId":3}])"));
  // An empty batch is accepted and answers with an empty list.
  EXPECT_EQ(ok("batch", {{"db", "sqlite:t.db"}, {"statements", json::array()}}), json::array());
}

TEST_F(SqlBridge, BatchIsOneTransactionRolledBackWholeOnAnyFailure) {
  load();
  exec("CREATE TABLE t(v UNIQUE)");
  exec("INSERT INTO t VALUES ('kept')");
  const json tail_fails = {{{"query", "INSERT INTO t VALUES ($1)"}, {"values", {"new"}}},
                           {{"query", "DELETE FROM t WHERE v = 'kept'"}},
                           {{"query", "INSERT INTO t VALUES ($1)"}, {"values", {"new"}}}};
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", tail_fails}}), "UNIQUE constraint failed: t.v");
  const json unbound = {{{"query", "INSERT INTO t VALUES ($1)"}, {"values", {"new"}}}, {{"query", "INSERT INTO t VALUES ($2)"}, {"values", {"x"}}}};
  // The second item has one value but uses $2, so the whole batch is refused and the first insert
  // never stays.
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", unbound}}), "The query parameter $2 has no value.");
  // A statement that ends the transaction would let the rest go in one by one; one that ends it
  // and begins another, or rolls back to a savepoint, would undo items the answer still counts.
  // Refused wherever it stands in an item, and when kept prepared from an earlier call.
  const char* transaction_control =
      "A batch runs as one transaction, so its statements must not use BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE.";
  // These run outside a batch, where they are allowed, so the same texts are already prepared when
  // batch items reuse them below.
  exec("SAVEPOINT s");
  exec("RELEASE s");
  // The forms include lowercase, a control statement after another statement or a comment, and
  // BEGIN or SAVEPOINT alone.
  for (const char* control : {"COMMIT", "END", "ROLLBACK", "ROLLBACK; BEGIN", "rollback transaction; begin immediate",
                              "SELECT 1; /* done */ COMMIT", "-- now\nEND TRANSACTION", "BEGIN", "SAVEPOINT s",
                              "RELEASE s", "SAVEPOINT s; DELETE FROM t; ROLLBACK TO s"}) {
    SCOPED_TRACE(control);
    // The control item sits between an insert and a delete, so any refusal that came too late
    // would show up in the table.
    const json items = {{{"query", "INSERT INTO t VALUES ('new')"}}, {{"query", control}}, {{"query", "DELETE FROM t"}}};
    EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", items}}), transaction_control);
  }
  // Only 'kept' remains after every refused batch, so none of their inserts or deletes survived.
  EXPECT_EQ(rows("SELECT v FROM t"), json::parse(R"([{"v":"kept"}])"));
  // Nothing was left open: a later call runs in its own transaction.
  EXPECT_EQ(exec("BEGIN; INSERT INTO t VALUES ('next'); COMMIT")["rowsAffected"], 1);
  // The words in a text, a name or a trigger's body are none of those statements.
  const json words = {
      {{"query", "CREATE TRIGGER \"rollback\" AFTER DELETE ON t BEGIN SELECT 'COMMIT'; END"}},
      {{"query", "DELETE FROM t WHERE v = $1 RETURNING v AS \"savepoint\""}, {"values", {"next"}}},
      {{"query", "INSERT INTO t VALUES ('ROLLBACK; BEGIN')"}}};
  // The trigger, the quoted "savepoint" alias and the text literal hold the control words, yet the
  // batch is accepted. After 'next' is deleted, rowid 1 is the highest left, so the last insert
  // gets rowid 2 and lastInsertId stays 2.
  EXPECT_EQ(ok("batch", {{"db", "sqlite:t.db"}, {"statements", words}}), json::parse(R"([
    {"rows":[],"rowsAffected":0,"lastInsertId":2},
    {"rows":[{"savepoint":"next"}],"rowsAffected":1,"lastInsertId":2},
    {"rows":[],"rowsAffected":1,"lastInsertId":2}])"));

  const char* shape = "The argument statements must be a list of {query, values}.";
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}}), "The argument statements is missing.");
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", "INSERT INTO t VALUES (1)"}}), shape);
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", {"INSERT INTO t VALUES (1)"}}}), shape);
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", {{{"values", json::array()}}}}}), "The argument query is missing.");
  EXPECT_EQ(refused("batch", {{"db", "sqlite:t.db"}, {"statements", {{{"query", "SELECT 1"}, {"values", 1}}}}}),
            "The argument values must be an array.");
  // An unknown database is refused even when the statement list is empty.
  EXPECT_EQ(refused("batch", {{"db", "sqlite:u.db"}, {"statements", json::array()}}), "The database sqlite:u.db isn't open.");
}

TEST_F(SqlBridge, TheSameTextRunsAgainWithEachCallsOwnValues) {
  load();
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  const std::string insert = "INSERT INTO t(v) VALUES ($1)";
  const std::string lookup = "SELECT id, v FROM t WHERE v = $1";
  // Each pass reuses the same two texts with new values; ids start at 1, so lastInsertId equals i.
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    const std::string v = "v" + std::to_string(i);
    EXPECT_EQ(exec(insert, {v}), json({{"rowsAffected", 1}, {"lastInsertId", i}}));
    EXPECT_EQ(rows(lookup, {v}), json::array({{{"id", i}, {"v", v}}}));
  }
  // A failed run leaves the statement ready for the next call.
  EXPECT_EQ(refused("execute", {{"db", "sqlite:t.db"}, {"query", insert}, {"values", {"v7"}}}), "UNIQUE constraint failed: t.v");
  // The failed insert of v7 used no rowid, so after 100 rows the next id is 101.
  EXPECT_EQ(exec(insert, {"w"})["lastInsertId"], 101);

  // More texts than are kept: the oldest are dropped and prepared again when they come back.
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 100; ++k) EXPECT_EQ(rows("SELECT $1 + " + std::to_string(k) + " AS n", {round}), json::array({{{"n", round + k}}}));
  EXPECT_EQ(rows(lookup, {"v42"}), json::array({{{"id", 42}, {"v", "v42"}}}));

  // A PRAGMA acts while compiled: a kept one must still set its value again.
  for (const char* ms : {"100", "200", "100"}) rows(std::string("PRAGMA busy_timeout = ") + ms);
  EXPECT_EQ(rows("PRAGMA busy_timeout"), json::parse(R"([{"timeout":100}])"));
}

TEST_F(SqlBridge, TheSameTextFollowsTheSchemaAsItChanges) {
  load();
  const std::string all = "SELECT * FROM t";
  const std::string insert = "INSERT INTO t VALUES ($1)";
  auto fails = [&](const char* op, const std::string& query, json values = json::array()) {
    return refused(op, {{"db", "sqlite:t.db"}, {"query", query}, {"values", std::move(values)}});
  };
  // The same SELECT * and INSERT texts are reused across schema changes; each answer reflects the
  // current columns.
  exec("CREATE TABLE t(a)");
  exec(insert, {1});
  EXPECT_EQ(rows(all), json::parse(R"([{"a":1}])"));
  exec("ALTER TABLE t ADD COLUMN b DEFAULT 2");
  EXPECT_EQ(rows(all), json::parse(R"([{"a":1,"b":2}])"));
  exec("ALTER TABLE t DROP COLUMN a");
  EXPECT_EQ(rows(all), json::parse(R"([{"b":2}])"));

  exec("DROP TABLE t");
  EXPECT_EQ(fails("select", all), "no such table: t");
  EXPECT_EQ(fails("execute", insert, {1}), "no such table: t");
  exec("CREATE TABLE t(x, y)");
  // The recreated table has two columns, so the one-value insert now fails with sqlite's
  // column-count message.
  EXPECT_EQ(fails("execute", insert, {1}), "table t has 2 columns but 1 values were supplied");
  exec("INSERT INTO t VALUES (3, 4)");
  EXPECT_EQ(rows(all), json::parse(R"([{"x":3,"y":4}])"));

  exec("CREATE TABLE u(x)");
  // Running CREATE TABLE u a second time reports sqlite's "already exists" text.
  EXPECT_EQ(fails("execute", "CREATE TABLE u(x)"), "table u already exists");
}

TEST_F(SqlBridge, RefusedStatementsStayRefusedAndLaterFailuresKeepTheirOwnText) {
  load();
  exec("CREATE TABLE t(x UNIQUE)");
  const std::string insert = "INSERT INTO t VALUES ($1)";
  exec(insert, {1});
  // Both targets lie in root, outside the data folder.
  const std::string attach = "ATTACH '" + (root / "other.db").string() + "' AS other";
  const std::string copy = "VACUUM INTO '" + (root / "copy.db").string() + "'";
  // The second round asks again after the refusal was seen once. The unique-constraint failure
  // must keep its own message rather than one of the refusal texts.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(refused("execute", {{"db", "sqlite:t.db"}, {"query", attach}}), "Attaching other database files isn't allowed.");
    EXPECT_EQ(refused("select", {{"db", "sqlite:t.db"}, {"query", copy}}), "Copying the database into another file isn't allowed.");
    EXPECT_EQ(refused("execute", {{"db", "sqlite:t.db"}, {"query", insert}, {"values", {1}}}), "UNIQUE constraint failed: t.x");
  }
  // Neither file exists, so neither refusal wrote anything before being refused.
  EXPECT_FALSE(fs::exists(root / "other.db"));
  EXPECT_FALSE(fs::exists(root / "copy.db"));
}

TEST_F(SqlBridge, KeptStatementsHoldNoLockBetweenCallsAndCloseWithTheConnection) {
  load();
  exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  sqlite3* raw = nullptr;
  // An independent connection to the same file, outside the bridge.
  const int rc = sqlite3_open((folder / "t.db").c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(rc, SQLITE_OK);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows("SELECT x FROM t"), json::parse(R"([{"x":1}])"));
    // No busy timeout on `other`: a read lock left behind fails this at once.
    EXPECT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << i;
  }
  other.reset();

  // The last connection to close a WAL file removes it, unless a statement still holds it open.
  EXPECT_EQ(rows("PRAGMA journal_mode = WAL"), json::parse(R"([{"journal_mode":"wal"}])"));
  EXPECT_EQ(rows("SELECT x FROM t"), json::parse(R"([{"x":1}])"));
  // The -wal file exists while the bridge still has the database open.
  ASSERT_TRUE(fs::exists(folder / "t.db-wal"));
  EXPECT_EQ(ok("close", {{"db", "sqlite:t.db"}}), true);
  // After close the -wal file is gone, so no statement kept the database open.
  EXPECT_FALSE(fs::exists(folder / "t.db-wal"));
}

TEST_F(SqlBridge, OtherFilesAreOutOfReachAndTheAppSchemaStillBuilds) {
  load();
  exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  // Target outside the data folder; each case checks it was never created.
  const std::string target = (root / "elsewhere.db").string();
  const std::string attaching = "Attaching other database files isn't allowed.";
  const std::string copying = "Copying the database into another file isn't allowed.";
  struct case_ {
    const char* name;
    const char* op;
    std::string query;
    std::string text;
  };
  // Attaching is refused whether by path, by file: address, as a temporary database with an empty
  // name, or after a harmless statement. Detaching is also refused, even for temp.
  const case_ cases[] = {
      {"attach a path", "execute", "ATTACH DATABASE '" + target + "' AS other", attaching},
      {"attach a file: address", "execute", "ATTACH 'file:" + target + "' AS other", attaching},
      {"attach a temporary database", "execute", "ATTACH '' AS other", attaching},
      {"attach after a good statement", "select", "SELECT 1; ATTACH '" + target + "' AS other", attaching},
      {"detach", "execute", "DETACH DATABASE temp", "Detaching databases isn't allowed."},
      {"vacuum into", "execute", "VACUUM INTO '" + target + "'", copying},
      {"vacuum into from select", "select", "VACUUM main INTO '" + target + "'", copying},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.op, {{"db", "sqlite:t.db"}, {"query", c.query}}), c.text);
    EXPECT_FALSE(fs::exists(target));
  }
  // Defensive mode: the schema can't be rewritten by hand.
  const std::string text =
      refused("execute", {{"db", "sqlite:t.db"}, {"query", "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = ''"}});
  EXPECT_TRUE(contains(text, "sqlite_master")) << text;

  // The same connection goes on as the app uses it: WAL, VACUUM (which attaches its own
  // temporary copy), and every statement of the app's schema.
  EXPECT_EQ(rows("PRAGMA journal_mode = WAL"), json::parse(R"([{"journal_mode":"wal"}])"));
  // Plain VACUUM is still allowed, unlike VACUUM INTO.
  exec("VACUUM");
  EXPECT_EQ(rows("SELECT x FROM t"), json::parse(R"([{"x":1}])"));
  const auto schema = app_schema();
  std::size_t tables = 0;
  for (const auto& statement : schema) {
    SCOPED_TRACE(statement);
    exec(statement);
    // A bool adds 0 or 1, counting the statements that create tables.
    tables += statement.starts_with("CREATE TABLE");
  }
  // Fewer than 20 tables means the schema scan found little or nothing.
  ASSERT_GT(tables, 20u);
  // t and sqlite_sequence are left out, the latter being sqlite's table for AUTOINCREMENT. The
  // count must equal the number of CREATE TABLE statements.
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sqlite_master "
                 "WHERE type = 'table' AND name NOT IN ('t', 'sqlite_sequence')"),
            json::array({{{"n", tables}}}));
  // root holds nothing but the data folder, so no statement wrote a file anywhere else.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root), fs::directory_iterator()),
            std::vector<fs::path>{folder});
}

TEST_F(SqlBridge, DatabaseNotLoadedIsNotOpen) {
  load();
  struct case_ {
    const char* name;
    const char* op;
    const char* db;
  };
  // Outside load, a bad name or a name without the scheme is simply not open, rather than "Bad
  // name".
  const case_ cases[] = {
      {"select", "select", "sqlite:never.db"},
      {"execute", "execute", "sqlite:never.db"},
      {"close", "close", "sqlite:never.db"},
      {"without the scheme", "execute", "t.db"},
      {"a refused name", "select", "sqlite:../t.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // close ignores the extra query argument, and every op uses the same wording.
    EXPECT_EQ(refused(c.op, {{"db", c.db}, {"query", "SELECT 1"}}), std::string("The database ") + c.db + " isn't open.");
  }
}

TEST_F(SqlBridge, FailedOpenIsReportedAndCanBeRetried) {
  // A regular file where a folder would be, so the data folder below it can't be created.
  std::ofstream(root / "file") << "not a folder";
  // Construction succeeds; the failure only appears on load.
  auto broken = fw::make_sql_bridge(root / "file" / "data");
  auto text = [&](std::string_view op, json args) {
    auto f = send(op, std::move(args), broken.get());
    const answer a = settle(f);
    EXPECT_FALSE(a.ok);
    return a.payload;
  };
  EXPECT_TRUE(contains(text("load", {{"db", "sqlite:t.db"}}), "can't be created")) << "first load";
  // A failed load leaves the database not open.
  EXPECT_EQ(text("select", {{"db", "sqlite:t.db"}, {"query", "SELECT 1"}}), "The database sqlite:t.db isn't open.");
  // The retry tries the disk again and fails the same way, so the failure is not remembered in
  // place of a new attempt.
  EXPECT_TRUE(contains(text("load", {{"db", "sqlite:t.db"}}), "can't be created")) << "retried load";
}

TEST_F(SqlBridge, ExclusiveLockElsewhereRejectsWithSqlitesText) {
  load();
  exec("CREATE TABLE t(x)");

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open((folder / "t.db").c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(rc, SQLITE_OK);
  // The exclusive lock is held until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const std::string text = refused("execute", {{"db", "sqlite:t.db"}, {"query", "INSERT INTO t VALUES (1)"}});
  EXPECT_TRUE(contains(text, "database is locked")) << text;
  const std::string batch = refused("batch", {{"db", "sqlite:t.db"}, {"statements", {{{"query", "INSERT INTO t VALUES (1)"}}}}});
  // A batch meets the same lock and reports the same text as a single execute.
  EXPECT_EQ(batch, text);

  // Once the lock is gone the same connection works again: the front end's retry relies on this.
  ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The same connection, with no reload, writes once the lock is released.
  EXPECT_EQ(exec("INSERT INTO t VALUES (1)")["rowsAffected"], 1);
}

TEST_F(SqlBridge, CloseEndsTheConnectionAndKeepsTheData) {
  // Two databases open at once; only a.db gets the table.
  load("sqlite:a.db");
  load("sqlite:b.db");
  exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)", json::array(), "sqlite:a.db");

  EXPECT_EQ(ok("close", {{"db", "sqlite:a.db"}}), true);
  EXPECT_EQ(refused("select", {{"db", "sqlite:a.db"}, {"query", "SELECT 1"}}), "The database sqlite:a.db isn't open.");
  EXPECT_EQ(rows("SELECT 1 AS x", json::array(), "sqlite:b.db"), json::parse(R"([{"x":1}])")) << "b stays open";

  // close with no db closes every open database.
  EXPECT_EQ(ok("close", json::object()), true);
  EXPECT_EQ(refused("select", {{"db", "sqlite:b.db"}, {"query", "SELECT 1"}}), "The database sqlite:b.db isn't open.");
  // close with nothing open still succeeds.
  EXPECT_EQ(ok("close", json::object()), true) << "nothing open";

  // Reloading a.db finds the row written before close, so close kept the file.
  load("sqlite:a.db");
  EXPECT_EQ(rows("SELECT x FROM t", json::array(), "sqlite:a.db"), json::parse(R"([{"x":1}])"));
}

TEST_F(SqlBridge, QueuedWorkFinishesBeforeCloseAndBeforeTheNextConnection) {
  load();
  exec("CREATE TABLE t(i)");
  std::vector<std::future<answer>> writes;
  // 200 writes are queued without waiting for any of them.
  for (int i = 0; i < 200; ++i)
    writes.push_back(send("execute", {{"db", "sqlite:t.db"}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {i}}}));
  // Nothing waits in between: the reopened file must still see every write.
  auto closed = send("close", {{"db", "sqlite:t.db"}});
  // close, load and select are queued straight after the writes. A count of 200 shows each call
  // ran after the ones sent before it.
  auto reloaded = send("load", {{"db", "sqlite:t.db"}});
  auto counted = send("select", {{"db", "sqlite:t.db"}, {"query", "SELECT count(*) AS n FROM t"}});

  const answer count = settle(counted);
  ASSERT_TRUE(count.ok) << count.payload;
  EXPECT_EQ(json::parse(count.payload), json::parse(R"([{"n":200}])"));
  EXPECT_TRUE(settle(closed).ok);
  EXPECT_TRUE(settle(reloaded).ok);
  for (auto& w : writes) {
    // Ready at once after the later calls settled, so every write finished before the select ran.
    ASSERT_EQ(w.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(w.get().ok);
  }
}

TEST_F(SqlBridge, DestroyingTheBridgeFinishesQueuedWork) {
  load();
  exec("CREATE TABLE t(i)");
  std::vector<std::future<answer>> writes;
  for (int i = 0; i < 100; ++i)
    writes.push_back(send("execute", {{"db", "sqlite:t.db"}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {i}}}));
  // Destroying the bridge runs every queued write before returning, so each future is ready right
  // after.
  sql.reset();
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(w.get().ok);
  }

  // A new bridge on the same folder sees all 100 rows.
  sql = fw::make_sql_bridge(folder);
  load();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":100}])"));
}

}  // namespace
