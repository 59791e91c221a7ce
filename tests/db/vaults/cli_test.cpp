// The vault tool runner against real child processes: scripts that exit, fail, crash, read
// their input, flood both streams or never end.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_tools.hpp"

namespace vellumdock::testing {
namespace {

using db::vaults::CliContext;
using namespace std::chrono_literals;

// Each test gets a context from with_script, calls run on it and compares either the output or the
// error's display text. The override picks the program that is started; the first argument of run
// supplies the tool's name in the messages, which is why a script called tool can answer with "op:
// ...".
class RunnerTest : public FakeToolTest {
 protected:
  // A context whose override is a script with this body.
  CliContext with_script(const std::string& body, const std::string& name = "tool") {
    // ctx() has no login shell and no real fixed directories. Two calls with the same name write
    // the same path, so a later script replaces the one an earlier context of that test points to.
    auto c = ctx();
    c.path_override = write_script(root() / "scripts" / name, body).string();
    return c;
  }
};

TEST_F(RunnerTest, ExitStatusAndStreamsGiveTheAnswer) {
  struct Case {
    std::string name;
    std::string script;
    bool ok;
    std::string expected;  // the output, else the error's display text
  };
  // At exit 0 standard output is returned untouched and standard error is ignored. Otherwise the
  // complaint is standard error, trimmed, or standard output if that leaves nothing; "  err text "
  // beside "out" gives "err text". A death by signal counts as a failure too. The octal escape 377
  // is the byte 0xFF: after "ab" on standard output it is an error at byte 2, but in a complaint
  // it becomes the replacement character EF BF BD.
  const std::vector<Case> cases = {
      {"complaint on stdout only", "printf '  not signed in\\n\\n'; exit 1", false,
       "Invalid parameter: op: not signed in"},
      {"stderr wins over stdout", "echo out; echo '  err text ' >&2; exit 3", false, "Invalid parameter: op: err text"},
      {"blanks only", "printf ' \\n\\t'; printf '\\n  ' >&2; exit 1", false, "Invalid parameter: op: "},
      {"warning on stderr at exit 0", "echo 'update available' >&2; printf 'line\\n'", true, "line\n"},
      {"output kept untrimmed", "printf '  two\\nlines \\n\\n'", true, "  two\nlines \n\n"},
      {"invalid UTF-8 on stdout at exit 0", "printf 'ab\\377c'", false,
       "Invalid parameter: op returned invalid UTF-8: invalid UTF-8 sequence of 1 bytes at byte 2"},
      {"invalid UTF-8 on stderr at exit 1", "printf 'bad \\377 byte' >&2; exit 1", false,
       "Invalid parameter: op: bad \xEF\xBF\xBD byte"},
      {"a signal", "echo 'going down' >&2; kill -9 $$", false, "Invalid parameter: op: going down"},
      {"a reader of stdin sees its end", "cat; read line; echo \"read:$?\"", true, "read:1\n"},
  };
  for (const auto& c : cases) {
    const auto got = with_script(c.script).run("op", {}, {});
    // A wrong kind of answer ends the whole test here, while a wrong text below lets the remaining
    // cases run.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().display());
    EXPECT_EQ(got ? *got : got.error().display(), c.expected) << c.name;
  }
}

TEST_F(RunnerTest, ArgumentsArriveWhole) {
  // The brackets show where each argument begins and ends: "[two words]" is one argument, "[]" an
  // empty one that was not dropped. $HOME, the quotes and the star must come back literally, which
  // they would not if a shell had read the command line.
  auto got = with_script("for a in \"$@\"; do printf '[%s]' \"$a\"; done").run(
      "op", {"read", "two words", "", "$HOME", "'q'", "*"}, {});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "[read][two words][][$HOME]['q'][*]");
}

TEST_F(RunnerTest, AMegabyteOnEachStreamDoesNotStall) {
  // Standard error first: a runner that drained standard output to its end would deadlock.
  const auto got = with_script(
                       "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o;"
                       "head -c 1048576 /dev/zero | tr '\\0' e >&2")
                       .run("op", {}, {});
  ASSERT_TRUE(got) << got.error().display();
  // Only standard output is returned, complete to the byte, and the two megabytes of complaints
  // are dropped because the script exits 0. The three megabytes together stay under the 8 MB at
  // which a run is stopped.
  EXPECT_EQ(*got, std::string(1048576, 'o'));
}

TEST_F(RunnerTest, ASleeperIsKilledAtTheBoundAndLeavesNoProcess) {
  // The sleeper is a grandchild of the runner: the shell starts it in the background, writes its
  // pid and waits. Killing the shell alone would leave it running.
  auto c = with_script("sleep 30 & echo $! > \"$VD_FAKE_DIR/pid\"; wait");
  // The bound must still leave the shell time to write the pid file that is read below.
  c.deadline = 400ms;
  const auto started = std::chrono::steady_clock::now();
  const auto got = c.run("op", {}, {});
  // Ten seconds is far above the bound but below the 30 of the sleep, so a runner that waited for
  // the sleeper to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Invalid parameter: op: timed out after 400 ms");
  const pid_t child = std::atoi(read_file(fake_dir() / "pid").c_str());
  // atoi gives 0 for an empty file, and kill with pid 0 addresses the test's own process group,
  // which exists, so the loop below would prove nothing about the sleeper.
  ASSERT_GT(child, 0);
  bool gone = false;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts as existing until it is reaped, so up to 200 rounds of 10 ms, about two seconds, are
  // allowed.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(child, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the sleeper " << child << " is still there";
  EXPECT_EQ(db::vaults::tool_deadline, 60s);
  auto whole = ctx();
  // This program exits 1 without printing, so the complaint is empty and, under the full bound, no
  // timeout text appears.
  whole.path_override = "/bin/false";
  whole.deadline = db::vaults::tool_deadline;
  EXPECT_EQ(whole.run("op", {}, {}).error().display(), "Invalid parameter: op: ");
}

// A tool that never stops printing fails with a clear error long before its deadline, and what is
// kept of its output stays within the runner's limit.
TEST_F(RunnerTest, AToolThatNeverStopsPrintingIsEndedWithAClearError) {
  struct Case {
    std::string name;
    std::string script;
  };
  // The last script prints 9437184 bytes, nine times 1048576, and then sleeps, so it passes the
  // limit once and only the runner can end it early.
  const std::vector<Case> cases = {
      {"on standard output", "yes 'secret-free line of output'"},
      {"on standard error", "yes 'complaint' >&2"},
      {"a megabyte at a time, then it hangs", "head -c 9437184 /dev/zero | tr '\\0' x; sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ru_maxrss is the peak of the test process itself, not of its children, and never falls. The
    // difference is therefore how far this run raised the peak, with 64 MB as the bound.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto started = std::chrono::steady_clock::now();
    const auto got = with_script(c.script).run("op", {}, {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // its deadline is 60 s
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Invalid parameter: op: stopped after more than 8 MB of output");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
  }
}

TEST_F(RunnerTest, FindingTheTool) {
  // An override naming no file: the system's error, although `op` is on PATH.
  auto missing = ctx();
  missing.path_override = (root() / "no-such-op").string();
  auto got = missing.run("op", {"read", "--no-newline", "op://v/i/f"}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind_name(), "Io");
  EXPECT_EQ(got.error().display(), "IO error: No such file or directory");
  // The fake op logs its arguments on each start, so an empty log shows that the lookup did not
  // fall back to PATH.
  EXPECT_TRUE(argvs().empty());

  // Found on PATH with no override.
  fixture("op-read.out", "pw");
  got = ctx().run("op", {"read", "--no-newline", "op://v/i/f"}, {});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "pw");

  // Nowhere (a file that is not executable does not count): never started.
  setenv("PATH", bin().string() + ":/usr/bin:/bin", 1);
  // PATH no longer holds the folder of the fake tools, so the lookup meets this plain file first.
  // Had it been run, it would have left the started file checked below.
  write_file(bin() / "op", "#!/bin/sh\ntouch \"$VD_FAKE_DIR/started\"\n");
  got = ctx().run("op", {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Invalid parameter: op CLI not found");
  EXPECT_FALSE(std::filesystem::exists(fake_dir() / "started"));
}

TEST_F(RunnerTest, EnvironmentAdditionsReachOnlyTheChild) {
  setenv("VD_INHERITED", "parent", 1);
  // The last field joins the script's arguments; its being empty shows that the additions do not
  // travel on the command line.
  const auto c = with_script("printf '%s|%s|%s|%s' \"$VD_ADDED\" \"$VD_INHERITED\" \"$VD_FAKE_DIR\" \"$*\"");
  auto got = c.run("op", {}, {{"VD_ADDED", "s3cr3t-added"}, {"VD_INHERITED", "child"}});
  ASSERT_TRUE(got) << got.error().display();
  // An addition replaces an inherited variable of the same name, while VD_FAKE_DIR, which is not
  // among the additions, is passed on.
  EXPECT_EQ(*got, "s3cr3t-added|child|" + fake_dir().string() + "|");
  EXPECT_EQ(std::getenv("VD_ADDED"), nullptr);
  EXPECT_STREQ(std::getenv("VD_INHERITED"), "parent");
  ::unsetenv("VD_INHERITED");
}

TEST_F(RunnerTest, AToolRepeatingItsSecretInItsComplaintHasItMasked) {
  const auto c = with_script("echo \"bad session '$BW_SESSION' for $BW_MASTER_PASSWORD\" >&2; exit 1");
  // The values of these additions are what gets masked. They also carry the mark that the log
  // check at the end of the program searches for.
  auto got = c.run("bw", {"list", "items"}, {{"BW_SESSION", "s3cr3t-token"}, {"BW_MASTER_PASSWORD", "s3cr3t-pw"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Invalid parameter: bw: bad session '***' for ***");
  // Only stdout: masked the same way.
  got = with_script("echo \"token $VAULT_TOKEN\"; exit 2").run("vault", {}, {{"VAULT_TOKEN", "s3cr3t-vt"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Invalid parameter: vault: token ***");
  // The server's address is no secret: it stays readable in the complaint.
  got = with_script("echo \"GET $VAULT_ADDR/v1/x with $VAULT_TOKEN: permission denied\" >&2; exit 2")
            .run("vault", {}, {{"VAULT_ADDR", "http://127.0.0.1:8200"}, {"VAULT_TOKEN", "s3cr3t-vt"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Invalid parameter: vault: GET http://127.0.0.1:8200/v1/x with ***: permission denied");
}

TEST(CheckArgument, ValuesThatReadAsOptionsAreRefused) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"op://v/i/f", true},
                                         {"app/db", true},
                                         {"a-b", true},
                                         {"", true},
                                         {"-", false},
                                         {"--help", false},
                                         {"-address=http://evil", false}}) {
    // Only a leading dash is refused: "a-b" passes, and so does the empty text, which has no first
    // character. The message repeats the refused value in full.
    const auto got = db::vaults::check_argument("vault", c.value);
    EXPECT_EQ(got.has_value(), c.ok) << c.value;
    if (!got) {
      EXPECT_EQ(got.error().display(), "Invalid parameter: Invalid vault argument: " + c.value);
    }
  }
}

}  // namespace
}  // namespace vellumdock::testing
