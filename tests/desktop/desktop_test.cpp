// The desktop shell and application under Xvfb with the private session bus of the test services.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include "process.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;

// Declares the variable in the caller's scope, outside the do block, so the test can go on
// changing the environment after the check. FAIL and GTEST_SKIP both return from the enclosing
// function, so the macro belongs directly in a test body or another void function. A missing
// display fails in CI and skips elsewhere.
#define VD_REQUIRE_DESKTOP(var)                                                                  \
  EnvChanges var;                                                                                \
  do {                                                                                           \
    auto vd_env_ = desktop_env();                                                                \
    if (!vd_env_) {                                                                              \
      if (in_ci()) FAIL() << "the display or the private session bus of the test services is missing"; \
      GTEST_SKIP() << "no display or private session bus; run scripts/test-services start";     \
    }                                                                                            \
    var = *vd_env_;                                                                              \
  } while (0)

// The driver prints one JSON text: the page's report, itself a JSON string.
nlohmann::json page_report(const Finished& f) {
  // Only the first line counts. With no newline in the output, find gives npos and substr takes
  // the whole text.
  auto line = f.out.substr(0, f.out.find('\n'));
  // The false argument turns exceptions off, so malformed text gives a discarded value. That
  // differs from null, which driver_report uses for a failed run.
  auto outer = nlohmann::json::parse(line, nullptr, false);
  // Decodes the second layer: a line "{\"a\":1}" with its outer quotes is first a string, then the
  // object with a = 1. A report printed as a plain object skips this step.
  if (outer.is_string()) return nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
  return outer;
}

// Runs a driver that should end by itself with status 0; its report, or null after a failure.
nlohmann::json driver_report(const std::vector<std::string>& argv, const EnvChanges& env) {
  Finished f = run(argv, env, 25s);
  if (f.timed_out || f.status != 0) {
    // ADD_FAILURE records the failure without returning, which FAIL could not do in a function
    // with a return value. The message reads argv[1], so callers pass at least a program and one
    // argument.
    ADD_FAILURE() << argv[0] << " " << argv[1] << ": status " << f.status << (f.timed_out ? " (timed out)" : "")
                  << "\n" << f.out << f.err;
    // Becomes a JSON null. Callers assert on is_null() before they index the report.
    return nullptr;
  }
  return page_report(f);
}

TEST(DesktopShell, PageInvocationsAndEventsGoThroughTheBridge) {
  VD_REQUIRE_DESKTOP(env);
  auto t = driver_report({VD_SHELL_DRIVER, "bridge"}, env);
  ASSERT_FALSE(t.is_null());
  // Synchronous on the main thread, asynchronous off it; both answered with their values.
  EXPECT_EQ(t["sync"]["ok"], (nlohmann::json{{"args", {{"x", 1}}}, {"main", true}}));
  EXPECT_EQ(t["async"]["ok"], (nlohmann::json{{"args", {{"x", 2}}}, {"main", false}}));
  EXPECT_EQ(t["many"]["ok"], nlohmann::json::parse("[0,1,2,3,4,5,6,7,8,9]"));
  // Refusals by the bridge itself arrive as plain strings, while a command's own error, as in
  // "fail" below, keeps its object form.
  EXPECT_EQ(t["unknown"]["err"], "Command no_such_command not found");
  // The name comes back with its capital letter, so lookup does not fold case.
  EXPECT_EQ(t["case"]["err"], "Command Sync_echo not found");
  EXPECT_EQ(t["fail"]["err"], (nlohmann::json{{"kind", "InvalidParameter"}, {"message", "no"}}));
  EXPECT_EQ(t["bytes"]["ok"], true);
  EXPECT_EQ(t["drop"]["err"], "Command drop ended without an answer");
  // A command outside the window's permissions gets a different message from an unknown one, and
  // the message names the window.
  EXPECT_EQ(t["denied"]["err"], "Command plugin:opener|open_url not allowed on window main");
  // 10,000 events from 8 threads, each thread's in order.
  EXPECT_EQ(t["burst"]["count"], 10000);
  // The count alone would still be right if events overtook each other, so the order is checked
  // separately.
  EXPECT_EQ(t["burst"]["order_errors"], 0);
}

TEST(DesktopShell, OnlyTheAppSchemeLoadsAndOnlyItsScriptsRun) {
  VD_REQUIRE_DESKTOP(env);
  auto p = driver_report({VD_SHELL_DRIVER, "policy"}, env);
  ASSERT_FALSE(p.is_null());
  EXPECT_EQ(p["index"]["status"], 200);
  EXPECT_EQ(p["index"]["type"], "text/html");
  // The closing semicolon is part of the searched text: it proves that no further source, such as
  // 'unsafe-inline', follows the scheme in script-src.
  EXPECT_NE(p["index"]["csp"].get<std::string>().find("script-src vellumdock:;"), std::string::npos);
  EXPECT_EQ(p["missing"], 404);
  // A path that leads out of the served files gets the same answer as a missing one.
  EXPECT_EQ(p["escape"], 404);
  EXPECT_EQ(p["inline"], false);
  EXPECT_EQ(p["data_script"], false);
  EXPECT_EQ(p["popup"], "refused");
  EXPECT_EQ(p["forged"], "refused");
  EXPECT_EQ(p["location"], "vellumdock://localhost/index.html");
}

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
struct TempDir {
  fs::path path;
  // The process id keeps parallel runs apart, and the first remove_all clears what an earlier
  // process with the same id left. Within one process each live TempDir needs its own name, or the
  // second would empty the first.
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / ("vd-desktop-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  // Uses the error_code overload because an exception leaving a destructor would end the whole
  // test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string logs_of(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  // With the error_code a missing logs folder gives an empty range, so callers can poll before the
  // program has created it. The files come in no fixed order.
  for (const auto& e : fs::directory_iterator(data_dir / "logs", ec)) all += read_file(e.path().string());
  return all;
}

// Waits until `pred` holds, checking every 100 ms.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check catches a condition that came true during the final sleep, and means pred runs
  // at least once even with a limit of zero.
  return pred();
}

TEST(Desktop, TheStartRecordReachesThePage) {
  VD_REQUIRE_DESKTOP(env);
  TempDir data("started");
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  auto record = driver_report({VD_DESKTOP_DRIVER, "started"}, env);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["kind"], "app");
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["target"], "vellumdock_lib::run");
  // "fields" is itself a string of JSON text, so the key is searched for with its quotes.
  EXPECT_NE(record["fields"].get<std::string>().find("\"version\""), std::string::npos);
}

TEST(Desktop, TheProgramShowsWindowMainWithThePage) {
  VD_REQUIRE_DESKTOP(env);
  TempDir data("window");
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  // Declared after the folder, so it is destroyed before the folder is removed.
  Child app({VD_VELLUMDOCK}, env);
  const std::string display = *env["DISPLAY"];
  const std::string shot = (data.path / "shot.png").string();
  bool titled = eventually(
      [&] { return command_output("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null").find("\"Vellumdock\"") != std::string::npos; },
      15s);
  ASSERT_TRUE(titled) << app.out();
  // WebKit paints white until the page is drawn; the page has a dark bar, a panel and text.
  std::string colours;
  bool painted = eventually(
      [&] {
        // If the capture fails, && skips the convert and the output stays empty. atoi then gives 0
        // and the wait goes on. A blank white screen counts as 1 colour, also well below the
        // limit.
        colours = command_output("DISPLAY=" + display + " import -window root " + shot + " 2>/dev/null && convert " + shot +
                               " -format %k info:");
        return std::atoi(colours.c_str()) > 50;
      },
      15s);
  EXPECT_TRUE(painted) << "unique colours: " << colours;
  EXPECT_TRUE(app.running());
}

TEST(Desktop, ClosingTheWindowStopsEverySchemaWorkerAndExitsZero) {
  VD_REQUIRE_DESKTOP(env);
  TempDir data("workers");
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  Finished f = run({VD_DESKTOP_DRIVER, "workers", "3"}, env, 25s);
  ASSERT_FALSE(f.timed_out) << f.out << f.err;
  EXPECT_EQ(f.status, 0) << f.err;
  // Comparing the whole output also fixes the order: every worker reports its stop before the exit
  // line.
  EXPECT_EQ(f.out, "closing\nstopped c1\nstopped c2\nstopped c3\nexited 0\n");

  // A worker that never stops holds the exit only until the deadline.
  Finished hung = run({VD_DESKTOP_DRIVER, "workers", "3", "hang"}, env, 25s);
  ASSERT_FALSE(hung.timed_out) << hung.out << hung.err;
  EXPECT_EQ(hung.status, 0) << hung.err;
  // Only c3 lacks its line here. The exit status stays 0, and the missed deadline shows in the log
  // instead.
  EXPECT_EQ(hung.out, "closing\nstopped c1\nstopped c2\nexited 0\n");
  EXPECT_NE(logs_of(data.path).find("schema workers did not stop in time"), std::string::npos);
}

TEST(Desktop, ASecondLaunchHandsItsArgumentsToTheFirstUnlessTheDataDirIsSet) {
  VD_REQUIRE_DESKTOP(env);
  TempDir home("home");
  TempDir elsewhere("cwd");
  auto single = env;
  single["HOME"] = home.path.string();
  // An empty optional removes the variable from the child's environment, so the program falls back
  // to .vellumdock under HOME.
  single["VELLUMDOCK_DATA_DIR"] = std::nullopt;
  const fs::path data = home.path / ".vellumdock";
  Child first({VD_VELLUMDOCK}, single);
  // The second launch must wait for this record. Without it the two could race, and the later one
  // might become the first instance.
  ASSERT_TRUE(eventually([&] { return logs_of(data).find("vellumdock started") != std::string::npos; }, 15s))
      << first.out();
  // The later launch ends at once; the first parses its arguments with the launch's directory.
  Finished second = run({VD_VELLUMDOCK, "connect", "sqlite:rel.db", "--no-connect", "--name", "handed"}, single, 15s,
                        elsewhere.path.string());
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.status, 0) << second.err;
  // The second process may end before the first has saved the connection, so the file is polled.
  ASSERT_TRUE(eventually([&] { return read_file((data / "connections.json").string()).find("handed") != std::string::npos; },
                         10s));
  // The relative rel.db must resolve against the second launch's directory, not against that of
  // the first instance, which stores it.
  EXPECT_NE(read_file((data / "connections.json").string()).find((elsewhere.path / "rel.db").string()), std::string::npos);
  EXPECT_TRUE(first.running());

  // With the variable set (even to the same folder) each launch is its own instance.
  auto separate = env;
  separate["HOME"] = home.path.string();
  separate["VELLUMDOCK_DATA_DIR"] = data.string();
  Child a({VD_VELLUMDOCK}, separate);
  Child b({VD_VELLUMDOCK}, separate);
  auto started = [&] {
    std::string text = logs_of(data);
    std::size_t n = 0;
    // Moving on by one character is enough, since the search text cannot overlap itself.
    for (auto at = text.find("vellumdock started"); at != std::string::npos; at = text.find("vellumdock started", at + 1)) ++n;
    return n;
  };
  // The three records are those of first, a and b, which share one log folder. A launch that
  // handed over and ended would leave the count short.
  EXPECT_TRUE(eventually([&] { return started() == 3; }, 15s)) << logs_of(data);
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
}

TEST(Desktop, StartUpFailuresEndWithStatus101AndTheirMessage) {
  VD_REQUIRE_DESKTOP(env);
  TempDir base("failures");
  // A regular file where a folder is needed makes creation fail even for root, which a permission
  // bit would not. The temporary stream closes at the end of the statement.
  std::ofstream(base.path / "a-file") << "x";
  struct Case {
    const char* name;
    EnvChanges changes;
    // The expected start of standard error. A trailing newline marks a message that must be the
    // whole output; the cache message has none because further text follows it.
    const char* message;
  } cases[] = {
      {"unwritable cache", {{"VELLUMDOCK_DATA_DIR", (base.path / "a-file" / "data").string()}},
       "failed to init cache directory: "},
      {"no display", {{"VELLUMDOCK_DATA_DIR", (base.path / "data").string()}, {"DISPLAY", std::nullopt}},
       "the desktop application needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set; run it in a "
       "graphical session (or use --mcp)\n"},
      {"a display that does not answer",
       {{"VELLUMDOCK_DATA_DIR", (base.path / "data").string()}, {"DISPLAY", ":4077"}},
       "failed to build the application: cannot open the display :4077; run it in a graphical session\n"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's removed DISPLAY does not carry over to the next.
    auto e = env;
    for (const auto& [k, v] : c.changes) e[k] = v;
    Finished f = run({VD_VELLUMDOCK}, e, 15s);
    EXPECT_FALSE(f.timed_out) << c.name;
    EXPECT_EQ(f.status, 101) << c.name << ": " << f.err;
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    EXPECT_EQ(f.err.rfind(c.message, 0), 0u) << c.name << ": " << f.err;
    if (std::string_view(c.message).ends_with("\n")) {
      EXPECT_EQ(f.err, c.message) << "one line only";
    }
  }
}

// The processes (not zombies) whose environment holds `marker`: everything this run started.
std::vector<std::string> processes_with(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Children inherit the environment, so the marker also finds helpers that have detached from
    // their parent. A zombie's environ reads as empty, which is what leaves zombies out.
    const std::string env = read_file(e.path().string() + "/environ");
    if (env.find(marker) == std::string::npos) continue;
    std::string comm = read_file(e.path().string() + "/comm");
    found.push_back(pid + " " + comm.substr(0, comm.find('\n')));
  }
  return found;
}

// Under a bare X server (no session bus): GLib would launch a bus through X11 and accessibility
// its helpers, all outliving the program.
TEST(Desktop, WithoutASessionBusNoHelperOutlivesTheProgram) {
  VD_REQUIRE_DESKTOP(env);
  TempDir data("no-bus");
  TempDir runtime("no-bus-runtime");
  // The marker has the NAME=value form found in environ. For process 4321 it is
  // VD_HELPER_MARK=4321-no-bus, and the variable set below gets only the part after the equals
  // sign.
  const std::string marker = "VD_HELPER_MARK=" + std::to_string(::getpid()) + "-no-bus";
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  // An empty runtime folder, so no bus socket can be found at its usual place there either.
  env["XDG_RUNTIME_DIR"] = runtime.path.string();
  // Removed so that the test environment does not switch the accessibility bridge off on the
  // program's behalf.
  env["NO_AT_BRIDGE"] = std::nullopt;
  env["VD_HELPER_MARK"] = marker.substr(marker.find('=') + 1);
  auto record = driver_report({VD_DESKTOP_DRIVER, "started"}, env);
  EXPECT_FALSE(record.is_null());
  EXPECT_NE(logs_of(data.path).find("no session bus"), std::string::npos);
  std::vector<std::string> left;
  // Helpers get three seconds to end after the driver has. The predicate stores each listing in
  // left, so the check below can name what remained.
  eventually([&] { return (left = processes_with(marker)).empty(); }, 3s);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The user's folder as the data directory after a desktop start: their entries keep their
// modes; what the program made (logs, cache, the web view's storage) is owner-only.
TEST(Desktop, AUsersFolderAsDataDirectoryKeepsItsModes) {
  VD_REQUIRE_DESKTOP(env);
  TempDir data("user-folder");
  // New files get modes that depend on the umask, so the chmod calls below set exact ones to
  // compare with.
  std::ofstream(data.path / "index.html") << "<p>";
  std::ofstream(data.path / "run.sh") << "#!/bin/sh";
  fs::create_symlink("/etc/hostname", data.path / "link");
  ::chmod(data.path.c_str(), 0755);
  ::chmod((data.path / "index.html").c_str(), 0644);
  ::chmod((data.path / "run.sh").c_str(), 0755);
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  auto record = driver_report({VD_DESKTOP_DRIVER, "started"}, env);
  ASSERT_FALSE(record.is_null());
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat looks at an entry itself and does not follow a link to its target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data.path), 0755u);
  EXPECT_EQ(mode(data.path / "index.html"), 0644u);
  EXPECT_EQ(mode(data.path / "run.sh"), 0755u);
  EXPECT_TRUE(fs::is_symlink(data.path / "link"));
  for (const char* own : {"logs", "cache", "cache/queries", "cache/schemas", "webview"}) {
    EXPECT_EQ(mode(data.path / own), 0700u) << own;
  }
  for (const auto& e : fs::directory_iterator(data.path / "logs")) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
  // The folder's own 0755 is left alone, so the program reports it in the log rather than
  // tightening it.
  EXPECT_NE(logs_of(data.path).find("the data directory is open to other users"), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::testing
