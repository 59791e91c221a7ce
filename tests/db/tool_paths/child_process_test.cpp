// Child processes: argument vectors reach the program unchanged, the streams stay apart, start
// failures carry the system's errno, and the deadline kills the child's whole process group.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "db/child_process.hpp"
#include "tool_fixture.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using db::child_process::run;
using Clock = std::chrono::steady_clock;

// Alive and not a zombie.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ChildProcessTest : public ToolTest {};

TEST_F(ChildProcessTest, ArgumentsArriveAsGivenAndTheStreamsStayApart) {
  const std::string hostile = "$(touch " + (root() / "pwned").string() + ");id `id` | true";
  const auto script = write_script(bin() / "echo-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\nprintf oops >&2\nexit 3");
  auto r = run({script.string(), hostile, "", "two words"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[" + hostile + "][][two words]");
  EXPECT_EQ(r->err, "oops");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->succeeded());
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(fs::exists(root() / "pwned"));
  // Standard input is empty, not the test's own.
  auto cat = run({"/bin/cat"});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->succeeded());
  EXPECT_EQ(cat->out, "");
}

TEST_F(ChildProcessTest, StartFailuresCarryTheSystemsReason) {
  write_file(bin() / "plain", "not a program\n");
  ::chmod((bin() / "plain").c_str(), 0644);
  write_file(bin() / "garbage", std::string("\x01\x02\x03\x04 no interpreter"));
  ::chmod((bin() / "garbage").c_str(), 0755);
  struct Case {
    std::string program;
    bool search_path;
    int error;
  };
  const std::vector<Case> cases = {
      {(bin() / "missing").string(), false, ENOENT},
      {"vd-no-such-program-anywhere", true, ENOENT},
      {(bin() / "garbage").string(), false, ENOEXEC},
      {bin().string(), false, EACCES},  // a directory
  };
  for (const auto& c : cases) {
    auto r = run({c.program}, {.search_path = c.search_path});
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().error, c.error) << c.program;
  }
  if (::geteuid() != 0) {  // root may run what it may read
    auto r = run({(bin() / "plain").string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, EACCES);
  }
  EXPECT_EQ(run({}).error().error, EINVAL);
  // Searching PATH finds programs by name; a name with a "/" is a path.
  ::setenv("PATH", bin().c_str(), 1);
  write_script(bin() / "hello", "echo hi");
  auto found = run({"hello"}, {.search_path = true});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->out, "hi\n");
  EXPECT_FALSE(run({"hello"}));
}

TEST_F(ChildProcessTest, TheDeadlineKillsTheWholeProcessGroup) {
  const auto pidfile = root() / "grandchild.pid";
  const auto script = write_script(bin() / "hang", "sleep 60 &\necho $! > '" + pidfile.string() + "'\necho started\nwait");
  const auto start = Clock::now();
  auto r = run({script.string()}, {.deadline = 400ms});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->out, "started\n");  // what it wrote before the deadline is kept
  EXPECT_LT(took, 10s);
  const pid_t grandchild = std::stoi(read_file(pidfile));
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild)) << "the sleep the script started was left running";
}

// A child that never stops writing, on either stream, is killed once it passes the limit, with
// its whole group; what it wrote is cut at the limit. A child that stays under it is untouched.
TEST_F(ChildProcessTest, AChildWritingPastTheOutputLimitIsKilledAndCut) {
  struct Case {
    std::string name;
    std::string body;
    bool over;
  };
  const std::vector<Case> cases = {
      {"endless standard output", "yes out", true},
      {"endless standard error", "yes err >&2", true},
      {"both at once", "yes err >&2 & yes out", true},
      {"exactly the limit", "head -c 4096 /dev/zero", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pidfile = root() / "writer.pid";
    const auto script = write_script(bin() / "writer", "echo $$ > '" + pidfile.string() + "'\n" + c.body);
    const auto start = Clock::now();
    auto r = run({script.string()}, {.deadline = 30s, .output_limit = 4096});
    ASSERT_TRUE(r);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r->overflowed, c.over);
    EXPECT_FALSE(r->timed_out);
    EXPECT_LE(r->out.size(), 4096u);
    EXPECT_LE(r->err.size(), 4096u);
    if (!c.over) {
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_EQ(r->out.size(), 4096u);
      continue;
    }
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(std::max(r->out.size(), r->err.size()), 4096u);
    const pid_t writer = std::stoi(read_file(pidfile));
    for (int i = 0; i < 100 && alive(writer); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(writer));
  }
  EXPECT_EQ(db::child_process::default_output_limit, std::size_t(8) << 20);
}

TEST_F(ChildProcessTest, AnExitedChildIsNotWaitedForThroughAPipeItLeftOpen) {
  const auto pidfile = root() / "left.pid";
  const auto script = write_script(bin() / "leave", "sleep 30 &\necho $! > '" + pidfile.string() + "'\necho done");
  const auto start = Clock::now();
  auto r = run({script.string()}, {.deadline = 20s});
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "done\n");
  ::kill(std::stoi(read_file(pidfile)), SIGKILL);  // the sleep this test started
}

TEST_F(ChildProcessTest, AChildThatClosesItsOutputButRunsOnStillMeetsTheDeadline) {
  const auto script = write_script(bin() / "quiet", "exec >/dev/null 2>&1\nsleep 60");
  const auto start = Clock::now();
  auto r = run({script.string()}, {.deadline = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace vellumdock::testing
