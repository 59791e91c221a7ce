// The built programs: start modes and exit statuses of `vellumdock`, and the headless driver
// `vellumdock-invoke` end to end (logging filter, data directory, events).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/entry.hpp"
#include "temp_dir.hpp"

namespace vellumdock::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A file that cannot be opened gives an empty string rather than an error, so a missing output
// file reads like an empty one.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Makes one shell word of any text. Inside single quotes the shell treats nothing as special but
// the closing quote, so each quote in the text closes the word, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'. The result can be quoted again, which run() relies on when it
// wraps a line of quoted words.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What one shell run left behind: its exit status, or -1 when it did not end by exiting, and the
// full text of both output streams.
struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (shell syntax, words already quoted) in `dir` with `input` on standard input.
ProcessRun run(const fs::path& dir, const std::string& env, const std::string& command, const std::string& input) {
  // The temporary stream is flushed and closed at the end of this statement, so the input is
  // complete before the shell starts.
  std::ofstream(dir / "stdin.txt") << input;
  // VELLUMDOCK_LOG is removed first so that a filter set in the tester's own environment has no
  // effect; `env` comes later on the line and may set it again. Both `env` and `command` go in
  // unquoted, so an empty `env` adds no word. The first word of `command` must be a program, not a
  // shell builtin, because the env utility starts it. The redirections come after the cd, so their
  // relative names lie in `dir`.
  const std::string line = "cd " + quote(dir.string()) + " && env -u VELLUMDOCK_LOG VELLUMDOCK_DATA_DIR=" +
                           quote((dir / "data").string()) + " " + env + " " + command + " < stdin.txt > stdout.txt 2> stderr.txt";
  // std::system hands the text to sh; quoting the line a second time makes it a single argument
  // for bash.
  const int raw = std::system(("bash -c " + quote(line)).c_str());
  ProcessRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(dir / "stdout.txt");
  r.err = read_file(dir / "stderr.txt");
  return r;
}

// Quoted once here, so the tests can append arguments and use the result as part of a shell line
// even if the build path holds spaces.
const std::string vellumdock = quote(VELLUMDOCK_BIN);
const std::string invoke_driver = quote(VELLUMDOCK_INVOKE_BIN);

TEST(StartModes, McpIsChosenByAnExactWholeArgumentAnywhere) {
  testing::TempDir dir;
  struct Case {
    std::string command;
    bool mcp;
  };
  // Four command lines hold --mcp as a whole word, then three near misses differ in case, in the
  // number of dashes or by an added value. In the fourth, bash takes the program path as $0, and
  // exec -a puts --mcp in place of the program's own name.
  const std::vector<Case> cases = {
      {vellumdock + " --mcp", true},
      {vellumdock + " postgres://localhost/db --mcp", true},
      {vellumdock + " open --mcp --other", true},
      {"bash -c " + quote("exec -a --mcp \"$0\"") + " " + vellumdock, true},  // as the program name
      {vellumdock + " --MCP", false},
      {vellumdock + " -mcp", false},
      {vellumdock + " --mcp=1", false},
  };
  for (const auto& c : cases) {
    // Each start gets the same ping, followed by the end of input. In MCP mode it is answered once
    // and the program ends with 0; in the other cases the unread request must produce no output at
    // all.
    const ProcessRun r = run(dir.path(), "", c.command, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    if (c.mcp) {
      EXPECT_EQ(r.status, 0) << c.command << r.err;
      EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n") << c.command;
    } else {
      EXPECT_TRUE(r.out.empty()) << c.command << ": " << r.out;
      EXPECT_EQ(r.status, 2) << c.command;
      EXPECT_TRUE(r.err.starts_with("vellumdock: ")) << r.err;
    }
  }
}

TEST(StartModes, McpLogRecordsGoToStandardErrorOnly) {
  testing::TempDir dir;
  // A blank line is no request and gets no answer, so any text on standard output here would be a
  // stray log record.
  const ProcessRun r = run(dir.path(), "VELLUMDOCK_LOG=debug", vellumdock + " --mcp", "\n");
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("DEBUG vellumdock_lib::app::entry: serving MCP over standard input and output"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "logs"));  // no log file in this mode
}

TEST(StartModes, HelpVersionAndUnparsableCommandLinesEndWithStatusTwo) {
  testing::TempDir dir;
  // Each text starts with a space because it is appended directly to the quoted program path.
  for (const char* args : {" --help", " --version", " connect --nope"}) {
    const ProcessRun r = run(dir.path(), "", vellumdock + args, "");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(r.err.starts_with("vellumdock: ")) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(StartModes, NoRequestAndOpenStartTheDesktop) {
  testing::TempDir dir;
  ::setenv("VELLUMDOCK_DATA_DIR", (dir.path() / "data").c_str(), 1);
  int started = 0;
  int mcp = 0;
  auto desktop = [&](std::optional<cli::ipc::PendingRequest> pending) {
    EXPECT_FALSE(pending);  // `open` hands nothing to the application
    ++started;
    return 0;
  };
  // The comma expression counts the call and then returns 7, a value the desktop callback does not
  // return, so the status checked below can only have come from here.
  auto serve_mcp = [&] { return ++mcp, 7; };
  EXPECT_EQ(run_main({"vellumdock"}, desktop, serve_mcp), 0);
  EXPECT_EQ(run_main({"vellumdock", "open"}, desktop, serve_mcp), 0);
  EXPECT_EQ(started, 2);
  // The --mcp argument wins even after the `open` subcommand, and the callback's result becomes
  // the exit status.
  EXPECT_EQ(run_main({"vellumdock", "open", "--mcp"}, desktop, serve_mcp), 7);
  EXPECT_EQ(mcp, 1);
  struct stat st {};
  // Nothing in this test creates the folder, so its existence and its 0700 mode are the work of
  // run_main.
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);  // made private before the desktop starts
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("VELLUMDOCK_DATA_DIR");
}

// Reads one JSON value per line and skips empty lines. A line that is not JSON makes the parser
// throw, which fails the calling test.
std::vector<Json> lines_of(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Joins the log files in whatever order the directory lists them, so callers may search for a text
// but not rely on order between files. A missing logs folder throws.
std::string log_text(const fs::path& data) {
  std::string all;
  for (const auto& e : fs::directory_iterator(data / "logs")) all += read_file(e.path());
  return all;
}

TEST(InvokeDriver, AnswersOneLinePerRequestInOrder) {
  testing::TempDir dir;
  // Six lines, the second of them blank. They cover a command that succeeds, a name in the wrong
  // case, a request without `args`, a line that is not JSON, and a command that runs but fails by
  // itself.
  const std::string input =
      "{\"cmd\":\"set_frontend_log_level\",\"args\":{\"level\":\"warn\"}}\n"
      "\n"
      "{\"cmd\":\"Connect\",\"args\":{}}\n"
      "{\"cmd\":\"connect\"}\n"
      "not json\n"
      "{\"cmd\":\"list_tables\",\"args\":{\"connectionId\":\"c\"}}\n";
  const ProcessRun r = run(dir.path(), "", invoke_driver, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto answers = lines_of(r.out);
  // Six lines less the blank one make five answers; a bad line is answered in its place and does
  // not stop the lines after it.
  ASSERT_EQ(answers.size(), 5u) << r.out;
  EXPECT_EQ(answers[0], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[1], Json::parse(R"({"err":"Command Connect not found"})"));
  EXPECT_EQ(answers[2]["err"], "invalid args `id` for command `connect`: command connect missing required key id");
  // The wording for text that is not JSON is left open; it just has to be a string, unlike the
  // error object of the next answer.
  EXPECT_TRUE(answers[3]["err"].is_string());
  EXPECT_EQ(answers[4]["err"]["kind"], "ConnectionNotFound");
}

// The driver's libraries (and the keychain's, the HTTP client's, ICU) load on first use: a SQLite
// read runs where none of them can be loaded, and an engine whose library is missing ends the
// process with a clear message and status 127, not a signal.
TEST(InvokeDriver, LibrariesLoadOnFirstUseAndAMissingOneEndsWithItsName) {
#ifndef VELLUMDOCK_LAZY_LIBS
  GTEST_SKIP() << "this build loads its libraries at start-up";
#else
  // Every library the program loads on first use but SQLite's own reads as empty, in a mount
  // namespace of the run's own.
  std::string mounts;
  // The build passes the library files as one list separated by colons.
  std::istringstream files(VELLUMDOCK_LAZY_LIBRARY_FILES);
  for (std::string file; std::getline(files, file, ':');) {
    // SQLite has to stay readable, because the first case below reads a real database with it.
    if (file.find("sqlite3") != std::string::npos) continue;
    // canonical() follows the library's links to the real file and throws if there is none, so an
    // outdated list fails the test instead of covering nothing. Each mount ends in && so that the
    // driver starts only if all of them worked.
    mounts += "mount --bind /dev/null " + quote(fs::canonical(file).string()) + " && ";
  }
  std::string unshare;
  // The first form needs root; the second adds -r, which maps the user to root in a user namespace
  // of its own. Each is tried on `true`, and the first that works is kept. Private propagation
  // stops the mounts from spreading to the rest of the system.
  for (const char* u : {"unshare -m --propagation private", "unshare -rm --propagation private"}) {
    if (std::system((std::string(u) + " true 2> /dev/null").c_str()) == 0) {
      unshare = u;
      break;
    }
  }
  if (unshare.empty()) {
    const char* ci = std::getenv("CI");
    // On a CI machine a skipped test could go unnoticed, so there it fails instead. CI counts as
    // off when it is unset, empty, "false" or "0".
    if (ci && *ci && std::string(ci) != "false" && std::string(ci) != "0") FAIL() << "cannot make a mount namespace";
    GTEST_SKIP() << "no mount namespace here";
  }
  testing::TempDir dir;
  const fs::path db = dir.path() / "lazy.db";
  {
    sqlite3* made = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &made), SQLITE_OK);
    // The result is kept in `rc` so that the handle is closed before an assertion can leave the
    // test. The second row stores the integer 2 in a REAL column, which reads back as 2.0, and the
    // first name has an accent and quotes to check the escaping on the way out.
    const int rc = sqlite3_exec(made,
                                "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL);"
                                "INSERT INTO t VALUES (1, 'caf\xC3\xA9 \"q\"', 1.5), (2, NULL, 2);",
                                nullptr, nullptr, nullptr);
    sqlite3_close(made);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  // Builds one connect request line. SQLite gets a file with an empty host and port 0; the server
  // drivers get a loopback address and a null filePath, and no server has to run, since the
  // process is expected to end when it loads the library.
  const auto connect = [](const std::string& driver, const std::string& file) {
    Json params = {{"name", "lazy"}, {"host", driver == "sqlite" ? "" : "127.0.0.1"}, {"port", driver == "sqlite" ? 0 : 1},
                   {"database", "main"},  {"user", "u"},   {"password", "p"},      {"sslMode", nullptr},
                   {"driver", driver},    {"filePath", file.empty() ? Json(nullptr) : Json(file)}};
    return Json{{"cmd", "connect"}, {"args", {{"id", "c"}, {"params", params}}}}.dump() + "\n";
  };
  const std::string query =
      R"({"cmd":"execute_query","args":{"connectionId":"c","sql":"SELECT id, name, v FROM t ORDER BY id"}})" "\n";
  struct Case {
    std::string what;
    std::string input;
    int status;
    std::string err;  // what standard error holds
  };
  const std::vector<Case> cases = {
      {"SQLite", connect("sqlite", db.string()) + query, 0, ""},
      {"PostgreSQL", connect("postgres", ""), 127, "vellumdock: cannot load libpq.so"},
      {"MariaDB", connect("mysql", ""), 127, "vellumdock: cannot load libmariadb.so"},
  };
  for (const auto& c : cases) {
    // The inner sh performs the mounts and is then replaced by the driver, so the status is the
    // driver's own. A shell also uses 127 for a command it cannot find, which is why the message
    // is checked as well.
    const ProcessRun r = run(dir.path(), "", unshare + " sh -c " + quote(mounts + "exec " + invoke_driver), c.input);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
      continue;
    }
    const auto answers = lines_of(r.out);
    ASSERT_EQ(answers.size(), 2u) << r.out << r.err;
    EXPECT_EQ(answers[0]["ok"]["connected"], true) << answers[0];
    // execute_query answers with a list of results; the single SELECT is its first element.
    EXPECT_EQ(answers[1]["ok"][0]["rows"],
              Json::parse("[{\"id\":1,\"name\":\"caf\xC3\xA9 \\\"q\\\"\",\"v\":1.5},{\"id\":2,\"name\":null,\"v\":2.0}]"))
        << answers[1];
  }
#endif
}

TEST(InvokeDriver, DebugRecordsReachTheFileOnlyWithTheFilterSet) {
  const std::string input =
      "{\"cmd\":\"log_message\",\"args\":{\"level\":\"debug\",\"target\":\"ui\",\"message\":\"a debug line\"}}\n"
      "{\"cmd\":\"log_message\",\"args\":{\"level\":\"info\",\"target\":\"ui\",\"message\":\"an info line\"}}\n";
  // The info line must appear in both runs. It shows that the log was written, so a missing debug
  // line is the filter's doing and not the result of an empty log.
  for (const bool with_filter : {false, true}) {
    testing::TempDir dir;
    const ProcessRun r = run(dir.path(), with_filter ? "VELLUMDOCK_LOG=frontend=debug" : "", invoke_driver, input);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = log_text(dir.path() / "data");
    EXPECT_NE(log.find("an info line"), std::string::npos);
    EXPECT_EQ(log.find("a debug line") != std::string::npos, with_filter) << log;
  }
}

TEST(InvokeDriver, KeepsTheUsersModesWarnsOnceAndForwardsOnlyAfterTheHandle) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  // The exact modes are set with chmod afterwards, because the modes given at creation depend on
  // the umask of the test run.
  fs::create_directories(data / "cache");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "cache").c_str(), 0775);
  std::ofstream(data / "settings.json") << "{}";
  ::chmod((data / "settings.json").c_str(), 0644);

  const fs::path events = dir.path() / "events.jsonl";
  const ProcessRun r = run(dir.path(), "", invoke_driver + " --events " + quote(events.string()),
                    "{\"cmd\":\"log_message\",\"args\":{\"level\":\"warn\",\"target\":\"ui\",\"message\":\"hello\"}}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  // The user's entries keep their modes; what the program made is owner-only.
  for (const auto& [p, mode] : std::vector<std::pair<fs::path, unsigned>>{{data, 0755},
                                                                          {data / "cache", 0775},
                                                                          {data / "settings.json", 0644},
                                                                          {data / "cache" / "queries", 0700},
                                                                          {data / "logs", 0700}}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask 07777 also covers the set-id and sticky bits, so an added one would fail the
    // comparison too.
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
  }
  for (const auto& e : fs::directory_iterator(data / "logs")) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  const std::string log = log_text(data);
  const std::string warning = "the data directory is open to other users";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // The second search starts one character after the first match; finding nothing there means the
  // warning occurs exactly once.
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned twice";
  // The start-up records were made before the handle was stored: in the file, never forwarded.
  EXPECT_NE(log.find("vellumdock-invoke starting"), std::string::npos);
  const auto forwarded = lines_of(read_file(events));
  ASSERT_EQ(forwarded.size(), 1u) << read_file(events);
  EXPECT_EQ(forwarded[0]["event"], "log_event");
  EXPECT_EQ(forwarded[0]["payload"]["message"], "hello");
  EXPECT_EQ(forwarded[0]["payload"]["target"], "ui");
}

// Standard error is a pipe whose reader has gone: the writes fail, the statuses stay.
int status_with_broken_stderr(const fs::path& dir, std::vector<std::string> argv) {
  int fds[2];
  // -2 is no exit status, so a pipe that could not be made does not pass for a result of the
  // program.
  if (::pipe(fds) != 0) return -2;
  ::close(fds[0]);
  // The read end is closed before the fork, so neither process holds a reader. A write to the pipe
  // then raises SIGPIPE, or fails with EPIPE where that signal is ignored.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VELLUMDOCK_DATA_DIR", (dir / "data").c_str(), 1);
    // Reading /dev/null gives the end of input at once, which lets the --mcp start finish by
    // itself.
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(fds[1], 2);
    // execv needs writable character pointers ended by a null pointer. They point into the child's
    // own copy of `argv`, which lives until the program is replaced.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // Adding 1000 keeps signals apart from exit statuses, which end at 255: a death by SIGPIPE,
  // signal 13, gives 1013.
  if (WIFSIGNALED(raw)) return 1000 + WTERMSIG(raw);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(StartModes, AClosedStandardErrorChangesNoExitStatus) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // These words go straight to execv with no shell in between, so the program path is used
  // unquoted.
  const Case cases[] = {
      {{VELLUMDOCK_BIN, "--version"}, 2},
      {{VELLUMDOCK_BIN, "--help"}, 2},
      {{VELLUMDOCK_BIN, "connect", "--nope"}, 2},
      {{VELLUMDOCK_BIN, "--mcp"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_with_broken_stderr(dir.path(), c.argv), c.status) << c.argv.back() << " (1000+n: killed by signal n)";
  }
}

TEST(StartModes, TheDesktopWithoutADisplaySaysSoInOneLine) {
  testing::TempDir dir;
  // The second env removes the display variables that the tester's own graphical session may have
  // set.
  const ProcessRun r = run(dir.path(), "", "env -u DISPLAY -u WAYLAND_DISPLAY " + vellumdock, "");
  EXPECT_EQ(r.status, 101);
  // The full text is compared, so an extra line or a log record on standard error would fail the
  // test.
  EXPECT_EQ(r.err,
            "the desktop application needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set; run it in a "
            "graphical session (or use --mcp)\n");
  EXPECT_TRUE(r.out.empty());
}

// lstat looks at a link itself and not at its target. If the entry is missing, a failure is
// recorded and the zeroed structure gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The user's folder, used as the data directory, as the three headless starts leave it.
TEST(DataDirectory, TheUsersFilesKeepTheirModesAndTheProgramsOwnArePrivate) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "assets");
  std::ofstream(data / "run.sh") << "#!/bin/sh";
  std::ofstream(data / "index.html") << "<p>";
  std::ofstream(data / "theirs.txt") << "x";
  std::ofstream(dir.path() / "elsewhere.txt") << "x";
  // The link leads out of the data directory. A chmod on it would change elsewhere.txt, which is
  // why that file is in the list of modes below.
  fs::create_symlink(dir.path() / "elsewhere.txt", data / "link.txt");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "assets").c_str(), 0755);
  ::chmod((data / "run.sh").c_str(), 0755);
  ::chmod((data / "index.html").c_str(), 0644);
  ::chmod((data / "theirs.txt").c_str(), 0644);
  ::chmod((dir.path() / "elsewhere.txt").c_str(), 0644);
  // Giving the file to another owner works only with the privilege to do so; without it the owner
  // check further down is left out.
  const bool other_owner = ::chown((data / "theirs.txt").c_str(), 65534, 65534) == 0;  // as root
  // This list is used twice: these modes must be the same after the runs, and the entries are left
  // out when the program's own files are checked.
  const std::vector<std::pair<fs::path, unsigned>> users = {
      {data, 0755},          {data / "assets", 0755},  {data / "run.sh", 0755},
      {data / "index.html", 0644}, {data / "theirs.txt", 0644}, {dir.path() / "elsewhere.txt", 0644}};

  // Four writes that make the program create files at the top of the data directory and in nested
  // cache folders, so the walk below has something to check.
  const std::string requests =
      R"({"cmd":"save_connection","args":{"conn":{"id":"c1","name":"n","host":"h","port":5432,"database":"d","user":"u","sslMode":null}}})"
      "\n"
      R"({"cmd":"save_folder","args":{"folder":{"id":"f1","name":"F","parentId":null,"order":0}}})"
      "\n"
      R"({"cmd":"save_json","args":{"key":"settings","value":{"a":1}}})"
      "\n"
      R"({"cmd":"cache_put_tab_entry","args":{"connectionId":"c1","tabId":"t1","key":"k","entry":{"storedAt":1,"statements":[]}}})"
      "\n";
  const ProcessRun mcp = run(dir.path(), "", vellumdock + " --mcp", "\n");
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  // With a umask of 0 the system takes away no permission bits, so private modes can only come
  // from the modes the program itself asks for.
  const ProcessRun invoke = run(dir.path(), "", "bash -c " + quote("umask 0 && exec " + invoke_driver), requests);
  ASSERT_EQ(invoke.status, 0) << invoke.err;
  EXPECT_EQ(invoke.out.find("err"), std::string::npos) << invoke.out;

  for (const auto& [p, mode] : users) EXPECT_EQ(mode_of(p), mode) << p;
  if (other_owner) {
    struct stat st {};
    ASSERT_EQ(::stat((data / "theirs.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_TRUE(fs::is_symlink(data / "link.txt"));
  // What the program made: folders 0700, files 0600, whatever the umask of the run said.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const fs::path& p = e.path();
    const bool users_own = std::any_of(users.begin(), users.end(), [&](const auto& u) { return u.first == p; }) ||
                           p == data / "link.txt";
    if (users_own) continue;
    // For example connections.json must be 0600 and the folder cache/queries/c1/t1 must be 0700.
    EXPECT_EQ(mode_of(p), e.is_directory() ? 0700u : 0600u) << p;
  }
  EXPECT_TRUE(fs::exists(data / "connections.json"));
  // The path is built from the connection and tab ids of the request, and shows that the walk
  // above really reached nested entries.
  EXPECT_TRUE(fs::exists(data / "cache" / "queries" / "c1" / "t1" / "index.bin"));
}

TEST(DataDirectory, TheOpenerStartsItsProgramWithTheCallersUmask) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir.path() / "seen.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n{ umask; echo \"$1\"; } > " << quote(seen.string()) << ".part && mv "
                                  << quote(seen.string()) << ".part " << quote(seen.string()) << "\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // Two different masks are used so that a program which always set the same one could not pass.
  for (const char* mask : {"022", "027"}) {
    // Without this the second round would find the file of the first and not wait for its own.
    fs::remove(seen);
    const std::string script = std::string("umask ") + mask + " && PATH=" + quote(bin.string()) + ":$PATH exec " + invoke_driver;
    const ProcessRun r = run(dir.path(), "", "bash -c " + quote(script), "{\"cmd\":\"open_config_folder\"}\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":null}\n");
    // The answer may arrive before the opener has written its file, so this waits up to 100 times
    // 50 ms, which is 5 seconds.
    for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The shell prints its mask with a leading zero, so 022 is expected as 0022; the second line
    // is the folder that was to be opened.
    EXPECT_EQ(read_file(seen), std::string("0") + mask + "\n" + (dir.path() / "data").string() + "\n");
  }
}

// A password written as a number (so that the reader refuses it) reaches no log, event, answer
// or error text.
TEST(DataDirectory, AWronglyTypedPasswordAppearsInNoTextTheProgramWrites) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::string secret = "31415926535897932";
  // The password is written without quotes, as a JSON number, so reading this entry fails on its
  // type.
  std::ofstream(data / "connections.json")
      << R"({"version":3,"connections":[{"id":"c1","name":"n","host":"h","port":5432,"database":"d","user":"u","sslMode":null,"password":)"
      << secret << "}]}";
  const fs::path events = dir.path() / "events.jsonl";
  // The trace filter lets the most detail through, which makes the search for the number as strict
  // as it can be.
  const ProcessRun r = run(dir.path(), "VELLUMDOCK_LOG=trace", invoke_driver + " --events " + quote(events.string()),
                           "{\"cmd\":\"load_saved_connections\"}\n"
                           "{\"cmd\":\"delete_saved_connection\",\"args\":{\"id\":\"c1\"}}\n"
                           "{\"cmd\":\"save_connection\",\"args\":{\"conn\":{\"id\":\"c2\",\"password\":" +
                               secret + "}}}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 3u);
  // All three requests have to fail, since it is the error texts that might quote the value.
  for (const auto& line : lines_of(r.out)) EXPECT_TRUE(line.contains("err")) << line.dump();
  // Shows that a failure did reach the log, so not finding the number there is more than the
  // silence of an empty file.
  EXPECT_NE(log_text(data).find("failed to delete saved connection"), std::string::npos);
  for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
           {"answers", r.out}, {"standard error", r.err}, {"events", read_file(events)}, {"logs", log_text(data)}}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << ": " << text;
  }
}

}  // namespace
}  // namespace vellumdock::app
