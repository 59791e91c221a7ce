/*
 * Gives tests direct database access, a session that calls tools, and two ways to run the invoke
 * program. Database clients turn each row into one string, its fields joined by "|" and nulls
 * written as NULL. Both session classes write one JSON request per line and read lines back,
 * matched by id in McpSession and by order in InvokeSession. Database errors are recorded as
 * non-fatal test failures, so a test runs on and has to check what it got. The database clients
 * and run classes release their connection or child process in the destructor and therefore cannot
 * be copied.
 */
#pragma once
// What the reliability tests share: plain second clients of PostgreSQL, MariaDB and SQLite (the
// engines' own C libraries, never the program's code), a `vellumdock --mcp` session that calls
// tools, and small file helpers.
//
//   PgClient pg("host=... dbname=...");  pg.value("SELECT 1");       // "" and a test failure on error
//   McpSession mcp(data_dir, env);       mcp.call("connect", {{"connection_id", "x"}});
//   auto bytes = read_file(path);        auto listing = folder_listing(dir);
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "../mcp/mcp_process.hpp"

namespace vellumdock::testing {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Names and sizes of the files under `dir`, one per line, sorted ("" when it is missing).
inline std::string folder_listing(const fs::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The walk includes directories, listed with size 0, so a new empty folder changes the listing
  // too. A folder sub holding a 5-byte file a gives "sub 0" and "sub/a 5". With the error code
  // passed, a missing dir yields no entries instead of an exception.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::error_code size_ec;
    const auto size = e.is_regular_file(size_ec) ? fs::file_size(e.path(), size_ec) : 0;
    lines.push_back(fs::relative(e.path(), dir, ec).string() + " " + std::to_string(size));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so a reader that
  // opens the file after the call sees the new content.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the direct clients share over their own try_rows: every row, a failure reported to the
// test; and the first row alone.
template <class Client>
class RowsOf {
 public:
  // The derived class is reached by static cast, without virtual calls, so Client must itself
  // derive from RowsOf<Client> and offer try_rows(sql, &error). A failed statement comes back as
  // an empty vector, the same as a query without rows; only the recorded test failure tells them
  // apart.
  std::vector<std::string> rows(const std::string& sql) {
    std::string error;
    auto r = static_cast<Client&>(*this).try_rows(sql, &error);
    if (!r) ADD_FAILURE() << sql << ": " << error;
    return r.value_or(std::vector<std::string>{});
  }
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0];
  }
};

class PgClient : public RowsOf<PgClient> {
 public:
  // A failed connection still leaves a handle, which holds the error text and needs PQfinish. The
  // test goes on after the failure, so ok() tells whether queries can work.
  explicit PgClient(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (!ok()) ADD_FAILURE() << "PostgreSQL: " << PQerrorMessage(conn_);
  }
  ~PgClient() { PQfinish(conn_); }
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;

  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  int backend_pid() const { return PQbackendPID(conn_); }
  PGconn* raw() { return conn_; }

  // Every row, its fields joined by "|"; nothing (and an error text in `error`) on failure.
  std::optional<std::vector<std::string>> try_rows(const std::string& sql, std::string* error = nullptr) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    // PGRES_COMMAND_OK covers statements that return no rows, such as a plain INSERT; they succeed
    // with an empty vector, not nullopt.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      if (error) *error = PQresultErrorMessage(r);
      PQclear(r);
      return std::nullopt;
    }
    std::vector<std::string> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string row;
      for (int j = 0; j < PQnfields(r); ++j) {
        if (j) row += "|";
        // PQgetvalue gives an empty string for a null field, so the null test must come first: the
        // row 1, NULL, '' becomes "1|NULL|".
        row += PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j);
      }
      rows.push_back(row);
    }
    PQclear(r);
    return rows;
  }

 private:
  PGconn* conn_;
};

class MyClient : public RowsOf<MyClient> {
 public:
  MyClient(const std::string& host, int port, const std::string& user, const std::string& password,
           const std::string& database)
      : conn_(mysql_init(nullptr)) {
    // An empty database name becomes a null pointer, which connects without choosing a default
    // database. The handle from mysql_init is kept after a failure, for the error text and for
    // mysql_close.
    if (!mysql_real_connect(conn_, host.c_str(), user.c_str(), password.c_str(),
                            database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(port), nullptr, 0)) {
      ADD_FAILURE() << "MariaDB: " << mysql_error(conn_);
      ok_ = false;
    }
  }
  ~MyClient() { mysql_close(conn_); }
  MyClient(const MyClient&) = delete;
  MyClient& operator=(const MyClient&) = delete;

  bool ok() const { return ok_; }
  unsigned long thread_id() { return mysql_thread_id(conn_); }

  std::optional<std::vector<std::string>> try_rows(const std::string& sql, std::string* error = nullptr) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      if (error) *error = mysql_error(conn_);
      return std::nullopt;
    }
    std::vector<std::string> rows;
    MYSQL_RES* res = mysql_store_result(conn_);
    // A statement without a result set, such as an INSERT, has nothing to store, so it counts as
    // success with no rows.
    if (res == nullptr) return rows;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::string line;
      for (unsigned j = 0; j < n; ++j) {
        if (j) line += "|";
        line += row[j] ? row[j] : "NULL";
      }
      rows.push_back(line);
    }
    mysql_free_result(res);
    return rows;
  }

 private:
  MYSQL* conn_;
  bool ok_ = true;
};

class LiteClient {
 public:
  // The read-only default never creates a database, so opening a missing file fails the test;
  // passing false allows writing and creates the file.
  explicit LiteClient(const fs::path& file, bool read_only = true) {
    const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) ADD_FAILURE() << "SQLite: " << sqlite3_errmsg(db_);
  }
  ~LiteClient() { sqlite3_close(db_); }
  LiteClient(const LiteClient&) = delete;
  LiteClient& operator=(const LiteClient&) = delete;

  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int j = 0; j < sqlite3_column_count(st); ++j) {
        if (j) line += "|";
        const auto* text = sqlite3_column_text(st, j);
        // The text pointer is only good until the next step or finalize, so the field is copied
        // into the line here.
        line += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "");
      sqlite3_free(error);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// One `vellumdock --mcp` process, initialized, whose tools are called one at a time.
class McpSession {
 public:
  McpSession(const std::map<std::string, std::string>& env, const fs::path& err_file) : process_(env, err_file) {
    // The handshake uses id 0 and next_id_ starts at 1, so no tool call shares its id. The answer
    // is awaited before the initialized notification goes out, the order the protocol asks for.
    const Json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                       {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "reliability"}, {"version", "1"}}}}}};
    process_.send_line(init.dump());
    (void)answer_to(0);
    process_.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The tool result ({"content":[...]} or with "isError"); null when no answer came.
  Json call(const std::string& tool, const Json& arguments) {
    const int id = next_id_++;
    const Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    if (!process_.send_line(request.dump())) return Json();
    // Indexing the temporary answer adds a null "result" when it has none, so an empty answer and
    // a JSON-RPC error both come back as null.
    return answer_to(id)["result"];
  }
  Json tools() {
    const int id = next_id_++;
    process_.send_line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}.dump());
    const Json answer = answer_to(id);
    // On a const value, operator[] must not be used with a missing key, hence the contains test.
    return answer.contains("result") ? answer["result"]["tools"] : Json::array();
  }
  McpProcess& process() { return process_; }

  // The response with this id; lines without it are passed over.
  Json answer_to(int id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = process_.read_line(std::chrono::seconds(60));
      if (!line) return Json::object();
      // Parsing without exceptions turns a line that is not JSON into a discarded value. A
      // notification has no id and gets -1, which matches no id in use since those start at 0.
      Json answer = Json::parse(*line, nullptr, false);
      if (!answer.is_discarded() && answer.value("id", -1) == id) return answer;
    }
    return Json::object();
  }

  // False also for a null result, so a call that got no answer does not count as failed; text
  // gives "" for it.
  static bool failed(const Json& result) { return result.is_object() && result.value("isError", false); }
  static std::string text(const Json& result) {
    if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
    return result["content"][0].value("text", "");
  }

 private:
  McpProcess process_;
  int next_id_ = 1;
};

#ifdef VELLUMDOCK_INVOKE_BIN
// One run of `vellumdock-invoke` (the command table without a window) on a data directory: the
// requests as lines, the answers back. Its output, input and error files lie in `dir`.
class Invoke {
 public:
  Invoke(const fs::path& data, const fs::path& dir, const std::vector<Json>& requests,
         std::vector<std::string> args = {})
      : out_(dir / "invoke.out") {
    const fs::path in = dir / "invoke.in";
    {
      // The block closes the input file before the fork, so the child finds all requests in it and
      // meets end of file after the last.
      std::ofstream f(in, std::ios::trunc);
      for (const auto& r : requests) f << r.dump() << '\n';
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VELLUMDOCK_DATA_DIR", data.c_str(), 1);
      if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open((dir / "invoke.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // The pointers refer to the strings in args, which live on in the child until execv replaces
      // it; execv needs the closing null. Exit status 127 tells that the program could not be
      // started.
      std::vector<char*> argv{const_cast<char*>(VELLUMDOCK_INVOKE_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VELLUMDOCK_INVOKE_BIN, argv.data());
      ::_exit(127);
    }
  }
  ~Invoke() {
    // Once reaped, the pid may already belong to another process, so only an unreaped run is
    // killed.
    if (!reaped_) kill9();
  }
  Invoke(const Invoke&) = delete;
  Invoke& operator=(const Invoke&) = delete;

  // Blocks without a limit and retries when a signal interrupts it. A run that exits with 3 gives
  // 3; one ended by a signal, as after kill9, gives -1.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // The exit status once the run ends within `limit`; none (and the run killed) when it does not.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs. This look comes before the limit is
      // tested, so even a limit of 0 notices a run that has already ended.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) {
        kill9();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<Json> answers() const {
    std::ifstream f(out_);
    std::vector<Json> out;
    for (std::string line; std::getline(f, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// `vellumdock-invoke` fed one request at a time through a pipe, for tests that act between two
// requests (stall a link, stop a server). `--events FILE` is passed when `events` is not empty,
// then `extra` as given.
class InvokeSession {
 public:
  InvokeSession(const fs::path& data, const fs::path& dir, const fs::path& events = {},
                std::vector<std::string> extra = {})
      : dir_(dir) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the extra pipe ends out of the driver, while the copies dup2 makes on 0
    // and 1 stay open. Without it the driver would hold the write end of its own input and never
    // see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VELLUMDOCK_DATA_DIR", data.c_str(), 1);
      if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int e = ::open((dir / "session.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      std::string flag = "--events";
      std::string file = events.string();
      std::vector<char*> argv{const_cast<char*>(VELLUMDOCK_INVOKE_BIN)};
      if (!file.empty()) {
        argv.push_back(flag.data());
        argv.push_back(file.data());
      }
      for (auto& a : extra) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VELLUMDOCK_INVOKE_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~InvokeSession() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  // Sends one request; the answer ({"ok":..} or {"err":..}) or null when none came in time.
  Json request(const std::string& name, Json args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Answers carry no id here and are taken in order, so after a timeout a late answer would be
    // read as the reply to the next request.
    send(name, std::move(args));
    return answer(timeout);
  }
  // Ignoring SIGPIPE, which applies to the whole process, makes a write to a driver that has died
  // return an error instead of ending the test program.
  void send(const std::string& name, Json args) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string line = Json{{"cmd", name}, {"args", std::move(args)}}.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  Json answer(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read can bring several lines or half of one. After {"ok":1}, a newline and {"o, the
      // first object is returned and {"o stays in pending_ for the next call.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        Json j = Json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        return j.is_discarded() ? Json() : j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      pollfd p{from_, POLLIN, 0};
      // A poll that times out or is interrupted goes back to the deadline test, which returns null
      // when the time is up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return Json();
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string err() const { return read_all(dir_ / "session.err"); }

  // Ends the input and waits for the driver to exit by itself (its records flushed); its exit
  // status, -1 when it did not exit normally.
  int finish() {
    // Closing the pipe is what tells the driver that no more requests come. from_ stays open, so
    // answers already written can still be read afterwards; a second call returns -1.
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};
#endif

inline bool not_available_yet(const Json& result) {
  return McpSession::failed(result) && McpSession::text(result).find("is not available yet") != std::string::npos;
}

}  // namespace vellumdock::testing
