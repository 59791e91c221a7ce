// The instance link's server in this process, attacked by raw clients and socat as a local
// client would: malformed, half, oversized and stalled frames, other users, answers out of
// order, ids reused, a stale socket file, a second server racing for the path.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/invoke.hpp"
#include "cli/ipc.hpp"
#include "cli/shell_bridge.hpp"
#include "support.hpp"
#include "logging.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace ipc = cli::ipc;

// Records every request the server hands over.
class Recorder {
 public:
  // The lambda keeps a bare pointer to this recorder and may run while the test thread reads, so
  // the recorder has to outlive the server it is given to, and each push takes the lock.
  ipc::RequestHandler handler() {
    return [this](ipc::PendingRequest p) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(p));
    };
  }
  // Returns a copy made under the lock. A caller can walk it or hold a reference into it while the
  // server keeps adding requests; a reference to the vector itself could dangle when it grows.
  std::vector<ipc::PendingRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const { return seen().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<ipc::PendingRequest> seen_;
};

// One running server on a private directory. The server is the last member, so it is released
// before the recorder its handler points into and before the directory holding its socket.
struct Server {
  Scratch dir;
  fs::path path = dir.path() / "data" / "cli.sock";
  Recorder recorder;
  std::shared_ptr<ipc::IpcServer> server;
  // Whatever path the caller put in the options is overwritten. A failed start is recorded as a
  // test failure and leaves the pointer null, since a constructor cannot use the ASSERT macros,
  // which return from a function.
  explicit Server(ipc::ServerOptions options = {}) {
    options.path = path;
    auto started = ipc::start_server(recorder.handler(), options);
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    server = *started;
  }
  // The null check covers both a start that failed and a test that has already stopped and reset
  // the server itself.
  ~Server() {
    if (server) server->stop();
  }
};

// The members of a connect request without the outer braces and without its kind, so a row can put
// the kind in front, at the end, twice or nowhere. Color, badge and folder are null here, which is
// also what leaving them out must produce.
const std::string connect_body =
    R"("params":{"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null},)"
    R"("passwordStorage":{"kind":"none"},"color":null,"badge":null,"folder":null,"autoConnect":true,"source":{"kind":"cli"})";

// Both parts are pasted in without escaping or checking, which lets the rows below send a broken
// request inside a sound envelope. The newline ends the frame.
std::string pending_line(const std::string& id, const std::string& request) {
  return R"({"requestId":")" + id + R"(","request":)" + request + "}\n";
}

// Sends raw text and reads the whole answer (the server closes after it).
std::string talk(const fs::path& path, const std::string& text, bool shut = false,
                     std::chrono::milliseconds limit = 5s) {
  int fd = connect_unix(path);
  // Returned as text rather than raised, so the caller's comparison fails and prints the reason.
  if (fd < 0) return "connect failed";
  send_text(fd, text, shut);
  auto [got, ended] = read_all(fd, limit);
  ::close(fd);
  // The marker makes an exact comparison prove two things: the bytes are right and the server
  // closed the connection. A server that answers but keeps the connection open yields the answer
  // plus the marker, which matches no expected line.
  return ended ? got : got + "<still open>";
}

TEST(InstanceLink, TheReaderTakesRequestsAsWholeObjects) {
  Server s;
  // One case: the request as sent and the form it must have when written back after parsing.
  // Comparing the written form checks defaults, dropped members and member order in one go.
  struct Row {
    std::string name;
    std::string request;
    std::string written;  // "" when the request must be refused
  };
  // The default engine is written out.
  std::string canonical = R"({"kind":"connect",)" + connect_body + "}";
  // The 15 characters replaced are `"sslMode":null}` with its closing brace, so the driver lands
  // inside params as its last member rather than next to params.
  canonical.replace(canonical.find(R"("sslMode":null})"), 15, R"("sslMode":null,"driver":"postgres"})");
  // The members are buffered content: a tagged record inside takes its variant's position as
  // its tag; the request's own kind does not, and a member given twice fails at any depth.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    // The text is taken by value, so the canonical request stays untouched. A pattern that does
    // not occur makes replace throw out_of_range, so a mistyped row cannot pass by sending the
    // unchanged request.
    return text.replace(text.find(from), from.size(), to);
  };
  // The expected form for both ways of giving position 2. Neither row sends a service, yet it must
  // be written as null.
  const std::string docker = with(canonical, R"("source":{"kind":"cli"})",
                                  R"("source":{"kind":"docker","containerId":"c1","service":null})");
  // Position 3 among the storage kinds has to come out under its name, so a number is accepted on
  // input but is not written back.
  const std::string keychain = with(canonical, R"("passwordStorage":{"kind":"none"})",
                                    R"("passwordStorage":{"kind":"keychain"})");
  // A row with an empty third field must be refused. The others must parse to the same canonical
  // text however they were sent: kind first or last, optionals left out, or an unknown member
  // added.
  const std::vector<Row> rows = {
      {"kind first", canonical, canonical},
      {"source kind as its position", with(canonical, R"("source":{"kind":"cli"})", R"("source":{"containerId":"c1","kind":2})"),
       docker},
      {"source as a positional array", with(canonical, R"("source":{"kind":"cli"})", R"("source":[2,"c1"])"), docker},
      {"password storage kind as its position",
       with(canonical, R"("passwordStorage":{"kind":"none"})", R"("passwordStorage":{"kind":3})"), keychain},
      {"source position out of range", with(canonical, R"("source":{"kind":"cli"})", R"("source":{"kind":8})"), ""},
      {"request kind as its position", with(canonical, R"("kind":"connect")", R"("kind":1)"), ""},
      {"region twice in a storage",
       with(canonical, R"("passwordStorage":{"kind":"none"})",
            R"("passwordStorage":{"kind":"aws","profile":"p","region":"a","secretId":"s","key":"k","region":"b"})"),
       ""},
      {"kind last", "{" + connect_body + R"(,"kind":"connect"})", canonical},
      {"open with other members", R"({"kind":"open","params":7,"x":{"y":[]}})", R"({"kind":"open"})"},
      {"optionals missing",
       R"({"kind":"connect","params":{"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null},)"
       R"("passwordStorage":{"kind":"none"},"autoConnect":true,"source":{"kind":"cli"}})",
       canonical},
      {"an extra member is dropped", "{" + connect_body + R"(,"extra":{"a":1},"kind":"connect"})", canonical},
      {"autoConnect missing", R"({"kind":"connect","params":{"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null},"passwordStorage":{"kind":"none"},"source":{"kind":"cli"}})", ""},
      {"source missing", R"({"kind":"connect","params":{"name":"n","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null},"passwordStorage":{"kind":"none"},"autoConnect":true})", ""},
      {"kind in other case", R"({"kind":"Connect",)" + connect_body + "}", ""},
      {"kind twice", R"({"kind":"connect","kind":"connect",)" + connect_body + "}", ""},
      {"kind missing", "{" + connect_body + "}", ""},
      {"folder twice", R"({"kind":"connect","folder":"a",)" + connect_body + "}", ""},
      {"autoConnect as text", R"({"kind":"connect",)" + std::string(connect_body).replace(connect_body.find("true"), 4, "\"true\"") + "}", ""},
      {"params null", R"({"kind":"connect","params":null,"passwordStorage":{"kind":"none"},"autoConnect":true,"source":{"kind":"cli"}})", ""},
      {"the array form", R"(["open"])", ""},
      {"not an object", "\"open\"", ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A fresh id for each row, starting at id-1, keeps an answer meant for one row from reaching
    // the connection of another.
    const std::string id = "id-" + std::to_string(++n);
    std::string answer;
    // The client blocks until the server closes the connection, and for an accepted row that takes
    // a respond call from this thread, so it needs a thread of its own.
    std::thread client([&] { answer = talk(s.path, pending_line(id, row.request)); });
    // A refused request is answered by the server itself, without the handler or respond. Joining
    // first is what makes reading the answer sound, as the client thread writes it.
    if (row.written.empty()) {
      client.join();
      EXPECT_TRUE(answer.starts_with(R"({"status":"error","message":"malformed CLI request: )")) << row.name << ": " << answer;
      EXPECT_TRUE(answer.ends_with("\"}\n")) << row.name;
      continue;
    }
    ASSERT_TRUE(eventually([&] { return s.recorder.count() >= static_cast<std::size_t>(1); }, 5s)) << row.name;
    // The recorder is not cleared between rows, so after the first accepted row the count above is
    // already reached. This retry does the real waiting: respond gives false until a connection
    // waits under the row's id.
    ASSERT_TRUE(eventually([&] { return s.server->respond(id, true, "seen"); }, 5s)) << row.name;
    client.join();
    EXPECT_EQ(answer, "{\"status\":\"ok\",\"message\":\"seen\"}\n") << row.name;
    auto seen = s.recorder.seen();
    // Rows run one after another, so the last recorded request belongs to this row.
    EXPECT_EQ(seen.back().requestId, id);
    EXPECT_EQ(cli::write_request(seen.back().request), row.written) << row.name;
  }
}

TEST(InstanceLink, HostileFramesAreAnsweredOrClosedWithoutHoldingAThread) {
  ipc::ServerOptions options;
  // Both limits are small so the stalled and the oversized frame are decided quickly: 400 ms for a
  // request to arrive, 4096 bytes for its line.
  options.request_wait = 400ms;
  options.max_line = 4096;
  Server s(options);
  const std::string malformed = R"({"status":"error","message":"malformed CLI request: )";
  // Not JSON, binary garbage, an empty request (the sender shut down at once), half a frame
  // then the end: each gets the malformed answer.
  for (const std::string& text : {std::string("hello\n"), std::string("\x00\xff\x81{{\n", 6), std::string(),
                                  std::string(R"({"requestId":"a","req)")}) {
    // Shutting down the write side gives the server an end of input. The empty text and the half
    // frame have no newline, so without it they would run into the request wait and be closed
    // unanswered, as the slow client below is.
    EXPECT_TRUE(talk(s.path, text, true).starts_with(malformed)) << text;
  }
  // Longer than the limit: refused before it is read whole.
  std::string huge = pending_line("big", R"({"kind":"open","pad":")" + std::string(10000, 'x') + "\"}");
  EXPECT_TRUE(talk(s.path, huge).starts_with(malformed + "line longer than 4096 bytes"));
  // Half a frame, then silence: closed without an answer once the request wait is over.
  auto start = std::chrono::steady_clock::now();
  // The write side stays open here, so the server sees neither a newline nor an end. The empty
  // result without the still-open marker shows that the server closed the connection, not that the
  // 5 s read limit ran out.
  EXPECT_EQ(talk(s.path, R"({"requestId":"slow",)", false, 5s), "");
  // Well above the 400 ms wait, to allow for a slow machine, and well below the client's own 5 s
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A client that connects and dies.
  int fd = connect_unix(s.path);
  ::close(fd);
  // Polled because the server notices a closed peer in its own time. Zero means that none of the
  // clients above is still holding a connection.
  EXPECT_TRUE(eventually([&] { return s.server->connections() == 0; }, 2s));
  EXPECT_EQ(s.recorder.count(), 0u);
}

// A socat client sending `input`; its output file fills when the answer comes.
struct Socat {
  Scratch io;
  FILE* pipe = nullptr;
  Socat(const fs::path& socket, const std::string& input, const std::string& prefix = "") {
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before socat opens it.
    std::ofstream(io.path() / "in") << input;
    ::chmod(io.path().c_str(), 0755);
    ::chmod((io.path() / "in").c_str(), 0644);
    // The input file ends at once, and by default socat leaves half a second after one side ends.
    // With -t 30 it stays for the answer. Errors go to the same output file, where the test of
    // other users looks for them.
    std::string cmd = prefix + "socat -t 30 -T 30 STDIO UNIX-CONNECT:" + quote(socket.string()) + " < " +
                      quote((io.path() / "in").string()) + " > " + quote((io.path() / "out").string()) + " 2>&1; echo done";
    pipe = ::popen(cmd.c_str(), "r");
  }
  // Waits for socat to end; its output.
  std::string finish() {
    // Can be called again: the pipe is null after the first call, so later calls, the destructor's
    // among them, just read the file.
    if (pipe) {
      char buf[64];
      // Reading to the end of the pipe blocks until the shell has printed its last line and
      // exited, so the output file is complete when it is read.
      while (std::fgets(buf, sizeof buf, pipe)) {
      }
      ::pclose(pipe);
      pipe = nullptr;
    }
    return read_file(io.path() / "out");
  }
  // Judged by the output file and not by the process: true as soon as bytes have arrived, so a
  // client that ended without output still counts as waiting.
  bool ended() const { return read_file(io.path() / "out").size() > 0; }
  // Waits for the process before the members are destroyed, so the directory is not removed while
  // socat still has files in it.
  ~Socat() { finish(); }
};

std::string open_line(const std::string& id) { return pending_line(id, R"({"kind":"open"})"); }

TEST(InstanceLink, AnswersGoToTheConnectionWaitingUnderTheirId) {
  Server s;
  Socat a(s.path, open_line("A"));
  Socat b(s.path, open_line("B"));
  // Both requests must have arrived before any answer goes out. Answering B first then shows that
  // the id picks the connection, not the order of arrival.
  ASSERT_TRUE(eventually([&] { return s.recorder.count() == 2; }, 5s));
  EXPECT_TRUE(s.server->respond("B", true, "for B"));
  EXPECT_TRUE(s.server->respond("A", false, "for A"));
  EXPECT_EQ(b.finish(), "{\"status\":\"ok\",\"message\":\"for B\"}\n");
  EXPECT_EQ(a.finish(), "{\"status\":\"error\",\"message\":\"for A\"}\n");
  // The first answer used up the waiting entry, so a second one for the same id finds nobody and
  // returns false, just as an id that was not sent does.
  EXPECT_FALSE(s.server->respond("A", true, "again"));
  EXPECT_FALSE(s.server->respond("never", true, "x"));

  // The same id twice: the first is let go at once, the answer goes to the second.
  Socat first(s.path, open_line("same"));
  // The two clients are separate processes, so starting both at once would leave open which one
  // registers first. Waiting for the third request fixes the order.
  ASSERT_TRUE(eventually([&] { return s.recorder.count() == 3; }, 5s));
  Socat second(s.path, open_line("same"));
  // The displaced client gets the time-out text although no time has run out. finish returning
  // before any respond call shows that the second request alone released it.
  EXPECT_EQ(first.finish(), "{\"status\":\"error\",\"message\":\"timed out waiting for app to handle request\"}\n");
  // Without this wait the answer could be sent before the second request is in place.
  ASSERT_TRUE(eventually([&] { return s.recorder.count() == 4; }, 5s));
  EXPECT_TRUE(s.server->respond("same", true, "second"));
  EXPECT_EQ(second.finish(), "{\"status\":\"ok\",\"message\":\"second\"}\n");
  EXPECT_TRUE(eventually([&] { return s.server->connections() == 0; }, 2s));
}

TEST(InstanceLink, NoAnswerWithinTheWaitGivesTheTimeOutAndALaterAnswerFindsNoOne) {
  ipc::ServerOptions options;
  options.answer_wait = 300ms;
  Server s(options);
  Socat c(s.path, open_line("late"));
  // No one calls respond here: the server writes this line itself after 300 ms and drops the id,
  // which the next check relies on.
  EXPECT_EQ(c.finish(), "{\"status\":\"error\",\"message\":\"timed out waiting for app to handle request\"}\n");
  EXPECT_FALSE(s.server->respond("late", true, "too late"));
}

TEST(InstanceLink, AStaleSocketFileIsReplacedAndTheNewOneIsPrivate) {
  Scratch dir;
  fs::path path = dir.path() / "data" / "cli.sock";
  // What a crashed instance leaves: a socket file nobody accepts on.
  fs::create_directories(path.parent_path());
  {
    // bind creates the file and close does not remove it, so the path is left as a socket with no
    // listener behind it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is left out of the copy, so the path keeps its
    // terminating null.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ::chmod(path.c_str(), 0777);
  Recorder recorder;
  ipc::ServerOptions options;
  options.path = path;
  auto server = ipc::start_server(recorder.handler(), options);
  ASSERT_TRUE(server) << server.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. The old file was set to 0777, so 0600 shows that a new file
  // took its place instead of the old mode being kept.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Even a refusal proves the point: it can come only from a server accepting on the new file.
  EXPECT_TRUE(talk(path, "x\n").starts_with(R"({"status":"error")"));
  (*server)->stop();

  // A new data directory is made private as well; a file that is not a socket stays and the
  // server does not start.
  Scratch other;
  // Neither a nor b exists yet, so the start has to create both levels. The mode is checked on b,
  // the directory that holds the socket.
  fs::path fresh = other.path() / "a" / "b" / "cli.sock";
  auto made = ipc::start_server(recorder.handler(), {.path = fresh});
  ASSERT_TRUE(made);
  ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  (*made)->stop();
  // A socket file cannot be opened as an ordinary file, so it has to go before the stream below
  // can write. remove just returns false when the path is already gone, so it does not matter
  // whether stop deleted it.
  fs::remove(fresh);
  std::ofstream(fresh) << "keep me";
  EXPECT_FALSE(ipc::start_server(recorder.handler(), {.path = fresh}));
  // A failed start alone would not be enough: the content shows the file was neither removed nor
  // emptied on the way.
  EXPECT_EQ(read_file(fresh), "keep me");
}

TEST(InstanceLink, ALiveSocketIsNeverTakenOverAndAStaleOneIs) {
  Server first;
  ASSERT_TRUE(first.server);
  // A second instance on the same data directory: the socket answers, so it stays the first's.
  Recorder second;
  auto refused = ipc::start_server(second.handler(), {.path = first.path});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ipc::ErrorKind::AddrInUse);
  EXPECT_EQ(refused.error().message, "another instance serves " + first.path.string());
  // Sent after the refused start, so an answer from the first server shows that the attempt did
  // not unlink or replace its socket.
  std::thread client([&] { (void)talk(first.path, open_line("still-first"), false, 3s); });
  ASSERT_TRUE(eventually([&] { return first.recorder.count() == 1; }, 5s));
  EXPECT_TRUE(first.server->respond("still-first", true, ""));
  client.join();
  // The refused server must not have taken the request either, even for a moment.
  EXPECT_EQ(second.count(), 0u);

  // Once the first has gone, its file is stale and the next start replaces it.
  first.server->stop();
  // Clearing the pointer as well keeps the destructor of the fixture from stopping this server a
  // second time.
  first.server.reset();
  std::shared_ptr<ipc::IpcServer> next;
  // Retried because the path may not be free at the very moment stop returns. The started server
  // is moved out to next, or it would be released at the end of the attempt.
  ASSERT_TRUE(eventually(
      [&] {
        auto s = ipc::start_server(second.handler(), {.path = first.path});
        if (s) next = *s;
        return next != nullptr;
      },
      5s));
  std::thread again([&] { (void)talk(first.path, open_line("now-second"), false, 3s); });
  ASSERT_TRUE(eventually([&] { return second.count() == 1; }, 5s));
  EXPECT_TRUE(next->respond("now-second", true, ""));
  again.join();
  // Stopped by hand, as this server is not held by the fixture. The second recorder is declared
  // before it and so is still alive here.
  next->stop();
}

TEST(InstanceLink, PeersOfAnotherUserAreClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  Server s;
  // Everything opened up, so only the peer check stands between nobody and the server.
  ::chmod(s.dir.path().c_str(), 0777);
  ::chmod(s.path.parent_path().c_str(), 0777);
  ::chmod(s.path.c_str(), 0666);
  // setpriv changes user and group to 65534 and drops the extra groups, so the process keeps
  // nothing of root when it connects.
  Socat intruder(s.path, open_line("intruder"), "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  // Closed at once: no answer (socat may also see its write fail on the closed connection).
  const std::string seen = intruder.finish();
  EXPECT_EQ(seen.find("status"), std::string::npos) << seen;
  // What socat prints depends on timing: nothing if it sees the close first, or a write error if
  // the close comes before its write.
  EXPECT_TRUE(seen.empty() || seen.find("Broken pipe") != std::string::npos || seen.find("reset") != std::string::npos)
      << seen;
  EXPECT_EQ(s.recorder.count(), 0u);

  // And the client talks only to a server of its own user.
  Scratch dir;
  ::chmod(dir.path().c_str(), 0777);
  fs::path theirs = dir.path() / "cli.sock";
  // The shell starts the listener in the background and prints its process id, the one line read
  // below. That id is needed because pclose waits for the shell, not for the listener.
  FILE* listener = ::popen(("setpriv --reuid=65534 --regid=65534 --clear-groups socat UNIX-LISTEN:" +
                            quote(theirs.string()) + ",mode=777 SYSTEM:'echo {\\\"status\\\":\\\"ok\\\",\\\"message\\\":\\\"x\\\"}' & echo $!")
                               .c_str(),
                           "r");
  char pid[32] = {};
  ASSERT_TRUE(std::fgets(pid, sizeof pid, listener));
  ::pclose(listener);
  // The listener runs on its own schedule, so the client must wait for the file; otherwise it
  // could report a missing socket instead of a wrong owner.
  ASSERT_TRUE(eventually([&] { return fs::exists(theirs); }, 5s));
  auto answer = ipc::try_send(theirs, {"id", cli::OpenRequest{}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ipc::ErrorKind::PermissionDenied);
  ::kill(std::atoi(pid), SIGTERM);
}

TEST(InstanceLink, TheClientGivesUpOnAServerThatStallsOrDies) {
  Scratch dir;
  fs::path path = dir.path() / "cli.sock";
  // Accepts and never answers.
  StandInListener silent(path, "");
  auto start = std::chrono::steady_clock::now();
  // The stand-in closes after reading the line: the end without a line is a malformed answer.
  auto closed = ipc::try_send(path, {"id", cli::OpenRequest{}}, {.write = 1s, .read = 300ms});
  ASSERT_FALSE(closed);
  // The end of the stream comes before the 300 ms read limit, so this must be told apart from the
  // time-out tested next.
  EXPECT_EQ(closed.error().kind, ipc::ErrorKind::InvalidData);
  EXPECT_TRUE(closed.error().message.starts_with("malformed response: ")) << closed.error().message;

  // One that holds the connection open without a word: the read time-out.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  fs::path mute = dir.path() / "mute.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, mute.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel completes the connection from the backlog and buffers the
  // request, so connecting and writing succeed and the read is the step that runs out.
  ASSERT_EQ(::listen(fd, 4), 0);
  start = std::chrono::steady_clock::now();
  auto stalled = ipc::try_send(mute, {"id", cli::OpenRequest{}}, {.write = 1s, .read = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ipc::ErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);

  // No listener at all: not found, then refused for the stale file.
  auto missing = ipc::try_send(dir.path() / "none.sock", {"id", cli::OpenRequest{}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ipc::ErrorKind::NotFound);
  // The listener is closed but its file remains, so the kernel refuses the connection, where the
  // path without a file was not found.
  auto refused = ipc::try_send(mute, {"id", cli::OpenRequest{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ipc::ErrorKind::ConnectionRefused);
}

TEST(InstanceLink, ServersRacingForOnePathLeaveExactlyOneServing) {
  Scratch dir;
  fs::path path = dir.path() / "data" / "cli.sock";
  constexpr int racers = 6;
  // Both vectors get their full size before the threads start and do not change it after, so each
  // thread can use its own slot without a lock and the recorders stay where their handlers point.
  std::vector<Recorder> recorders(racers);
  std::vector<std::shared_ptr<ipc::IpcServer>> servers(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto s = ipc::start_server(recorders[i].handler(), {.path = path});
      if (s) servers[i] = *s;
    });
  }
  // All starts have ended after this, so the slots can be read without a lock. A racer that lost
  // leaves its slot null.
  for (auto& t : threads) t.join();
  int started = 0;
  for (auto& s : servers) started += s != nullptr;
  EXPECT_EQ(started, 1);
  std::thread client([&] { (void)talk(path, open_line("race"), false, 3s); });
  // Summed over all recorders, since any racer may have won. A losing server that still accepted
  // would show up here or in the total below.
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t n = 0;
        for (auto& r : recorders) n += r.count();
        return n == 1;
      },
      5s));
  for (auto& s : servers) {
    if (s) (void)s->respond("race", true, "");
  }
  client.join();
  // Counted again once the client is done, to catch a request handed over a second time after the
  // wait above had already succeeded.
  std::size_t total = 0;
  for (auto& r : recorders) total += r.count();
  EXPECT_EQ(total, 1u);
  for (auto& s : servers) {
    if (s) s->stop();
  }
}

// The bridge with a stand-in application: events recorded, the page "listening" on demand.
class FakeApplication final : public cli::shell_bridge::Application {
 public:
  // A refused emit is not recorded, so an empty event list means that nothing was delivered. The
  // method is const, hence the mutable members below.
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected(app::EmitError{*refusal_});
    events_.emplace_back(std::string(name), std::string(payload));
    return {};
  }
  // Every later emit is refused with `why`, as a shell that stopped delivering refuses it.
  void refuse(std::string why) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(why);
  }
  void focus_main() const override {
    std::lock_guard lock(mutex_);
    ++focused_;
  }
  // Runs the callback at once when the page listens and stores it otherwise. The event name is
  // kept but not compared: start_listening releases every callback.
  void when_listening(std::string event, std::function<void()> then) const override {
    std::unique_lock lock(mutex_);
    if (listening_) {
      // The lock must be released first: the callback may call emit, which takes the same mutex,
      // and a std::mutex cannot be locked twice by one thread.
      lock.unlock();
      then();
      return;
    }
    waiting_.emplace_back(std::move(event), std::move(then));
  }
  void start_listening() {
    std::vector<std::pair<std::string, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      // The flag and the swap share one lock, so a callback registered at the same time is either
      // in the list taken here or sees the flag and runs directly. None is lost.
      listening_ = true;
      due.swap(waiting_);
    }
    // Run outside the lock, again because a callback may emit. The stored list is now empty, so a
    // second call does not repeat them.
    for (auto& [event, then] : due) then();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::string>> events_;
  mutable std::vector<std::pair<std::string, std::function<void()>>> waiting_;
  mutable int focused_ = 0;
  bool listening_ = false;
  std::optional<std::string> refusal_;
};

// What the process logs (to standard error) while `fn` runs.
std::string logged_while(const std::function<void()>& fn) {
  // A static local sets up logging once for the process, on the first call, and before the capture
  // starts.
  static const bool installed = logging::init_stderr_logging().has_value();
  (void)installed;
  ::testing::internal::CaptureStderr();
  fn();
  // Log lines still held in a buffer would miss the captured text, so they are pushed out before
  // the capture ends.
  logging::flush();
  return ::testing::internal::GetCapturedStderr();
}

// Returns the error in its JSON form, so an error that is a plain string keeps its quotes, as the
// check for an invalid status expects.
std::string invoke_error(const std::shared_ptr<app::Context>& ctx, const std::string& args) {
  auto answer = app::invoke(ctx, "cli_respond", args);
  return answer.ok ? "resolved" : answer.json;
}

TEST(InstanceLinkBridge, AServerThatCannotBindLeavesTheApplicationWithoutTheLink) {
  auto app = std::make_shared<FakeApplication>();
  auto ctx = std::make_shared<app::Context>();
  Scratch dir;
  cli::shell_bridge::SetupOptions options;
  // The name of 120 characters is valid for a directory, but with it the path no longer fits the
  // 108 bytes Linux gives a socket address, so the start fails even for root.
  options.server.path = dir.path() / std::string(120, 'x') / "cli.sock";
  std::string log = logged_while([&] { cli::shell_bridge::setup(app, ctx->state, options); });
  EXPECT_NE(log.find("vellumdock_lib::cli::shell_bridge: failed to start CLI IPC server"), std::string::npos) << log;
  // A failed start registers nothing, which is why the command below reports missing state rather
  // than an unknown id.
  EXPECT_EQ(ctx->state.get<commands::cli::IpcServer>(), nullptr);
  EXPECT_NE(invoke_error(ctx, R"({"requestId":"x","status":"ok","message":""})").find("state not managed"),
            std::string::npos);
}

TEST(InstanceLinkBridge, RequestsBecomeEventsAndTheInterfaceAnswersThroughCliRespond) {
  auto app = std::make_shared<FakeApplication>();
  auto ctx = std::make_shared<app::Context>();
  Scratch dir;
  cli::shell_bridge::SetupOptions options;
  options.server.path = dir.path() / "cli.sock";
  cli::shell_bridge::setup(app, ctx->state, options);
  auto server = ctx->state.get<commands::cli::IpcServer>();
  ASSERT_NE(server, nullptr);

  Socat c(options.server.path, open_line("r1"));
  ASSERT_TRUE(eventually([&] { return app->events().size() == 1; }, 5s));
  EXPECT_EQ(app->events()[0], std::make_pair(std::string("cli_request"),
                                             std::string(R"({"requestId":"r1","request":{"kind":"open"}})")));
  // A status in other letter case is refused and the client keeps waiting.
  EXPECT_EQ(invoke_error(ctx, R"({"requestId":"r1","status":"OK","message":""})"), "\"invalid status `OK`\"");
  // Gives a wrongly sent answer time to reach the client. Checking at once would pass even if the
  // refused status had been forwarded.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(c.ended());
  EXPECT_EQ(invoke_error(ctx, R"({"requestId":"r1","status":"ok","message":"done"})"), "resolved");
  EXPECT_EQ(c.finish(), "{\"status\":\"ok\",\"message\":\"done\"}\n");
  // No waiter: resolves all the same.
  EXPECT_EQ(invoke_error(ctx, R"({"requestId":"r1","status":"error","message":"x"})"), "resolved");
  // The state holds the server by the interface the command needs; stopping it takes the concrete
  // type.
  std::dynamic_pointer_cast<ipc::IpcServer>(server)->stop();
}

TEST(InstanceLinkBridge, AnEmitTheShellRefusesIsLoggedAndTheClientWaitsForTheTimeOut) {
  auto app = std::make_shared<FakeApplication>();
  app->refuse("the application has stopped delivering events");
  auto ctx = std::make_shared<app::Context>();
  Scratch dir;
  cli::shell_bridge::SetupOptions options;
  options.server.path = dir.path() / "cli.sock";
  options.server.answer_wait = 300ms;
  cli::shell_bridge::setup(app, ctx->state, options);
  std::string answer;
  // The client can run on this thread because nobody has to respond: the 300 ms wait ends the
  // call. The capture lasts as long as the connection, so it includes the failed emit.
  const std::string log = logged_while([&] { answer = talk(options.server.path, open_line("refused")); });
  EXPECT_NE(log.find("vellumdock_lib::cli::shell_bridge: failed to emit cli_request "
                     "error=the application has stopped delivering events"),
            std::string::npos)
      << log;
  // The failure reaches the log and not the client, which cannot tell it from an interface that
  // did not answer.
  EXPECT_EQ(answer, "{\"status\":\"error\",\"message\":\"timed out waiting for app to handle request\"}\n");
  EXPECT_TRUE(app->events().empty());
  std::dynamic_pointer_cast<ipc::IpcServer>(ctx->state.get<commands::cli::IpcServer>())->stop();
}

TEST(InstanceLinkBridge, AStashedRequestWaitsForTheListenerAndIsDispatchedOnce) {
  auto app = std::make_shared<FakeApplication>();
  auto ctx = std::make_shared<app::Context>();
  Scratch dir;
  cli::shell_bridge::SetupOptions options;
  options.server.path = dir.path() / "cli.sock";
  // Must come before setup, which takes the request out. The slot belongs to the process and not
  // to an application or context, so one left behind would turn up in the next setup.
  cli::shell_bridge::set_pending_request({"stashed", cli::OpenRequest{}});
  auto start = std::chrono::steady_clock::now();
  cli::shell_bridge::setup(app, ctx->state, options);
  // The page mounts 3 s late: nothing goes out before it listens.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(app->events().empty());
  // Releases the callback that setup left with the application. That it was waiting there, and not
  // lost, is what the single event below shows.
  app->start_listening();
  ASSERT_TRUE(eventually([&] { return app->events().size() == 1; }, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(app->events()[0].second, R"({"requestId":"stashed","request":{"kind":"open"}})");

  // Listening from the start: still not before the delay, and only once; the slot is empty.
  auto again = std::make_shared<FakeApplication>();
  again->start_listening();
  auto ctx2 = std::make_shared<app::Context>();
  // The earlier server is still running on its path, and a live socket is not taken over, so each
  // setup here needs a path of its own.
  options.server.path = dir.path() / "cli2.sock";
  cli::shell_bridge::set_pending_request({"second", cli::OpenRequest{}});
  start = std::chrono::steady_clock::now();
  cli::shell_bridge::setup(again, ctx2->state, options);
  ASSERT_TRUE(eventually([&] { return again->events().size() == 1; }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  // A third setup with nothing stashed: an event here would mean that the second request was still
  // in the slot.
  auto third = std::make_shared<FakeApplication>();
  third->start_listening();
  auto ctx3 = std::make_shared<app::Context>();
  options.server.path = dir.path() / "cli3.sock";
  cli::shell_bridge::setup(third, ctx3->state, options);
  // Longer than the delay the second application had to wait, so a repeated dispatch would have
  // happened by the time the counts are compared.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(third->events().empty());
  EXPECT_EQ(again->events().size(), 1u);
  EXPECT_EQ(app->events().size(), 1u);
  for (auto* c : {ctx.get(), ctx2.get(), ctx3.get()}) {
    std::dynamic_pointer_cast<ipc::IpcServer>(c->state.get<commands::cli::IpcServer>())->stop();
  }
}

TEST(InstanceLinkBridge, ALaterLaunchIsParsedWithItsOwnDirectoryAndNeverReadsOurInput) {
  FakeApplication app;
  // An open request from a later launch brings the window forward and sends no event.
  cli::shell_bridge::single_instance_callback(app, {"vellumdock", "open"}, "/somewhere");
  EXPECT_EQ(app.focused(), 1);
  EXPECT_TRUE(app.events().empty());

  // Two launches that must fail to parse: one with an argument too many, one asking for a password
  // from standard input, which would be that of this process and not of the later launch.
  std::string log = logged_while([&] {
    cli::shell_bridge::single_instance_callback(app, {"vellumdock", "open", "extra"}, "/somewhere");
    cli::shell_bridge::single_instance_callback(app, {"vellumdock", "connect", "postgres://u@h/d", "--password-stdin"},
                                                "/somewhere");
  });
  // Still one from the launch before: a command line that fails to parse does not even raise the
  // window.
  EXPECT_EQ(app.focused(), 1);
  EXPECT_TRUE(app.events().empty());
  int warned = 0;
  // Starts each search one past the last hit, so both warnings are counted and not just the
  // presence of one.
  for (auto at = log.find("single-instance argv parse failed"); at != std::string::npos;
       at = log.find("single-instance argv parse failed", at + 1)) {
    ++warned;
  }
  EXPECT_EQ(warned, 2) << log;
  EXPECT_NE(log.find("--password-stdin is not available"), std::string::npos) << log;

  // The program name plays no part in parsing. The relative file is resolved against the directory
  // passed in, so rel.db becomes /somewhere/rel.db whatever directory this process runs in.
  cli::shell_bridge::single_instance_callback(app, {"other-name", "connect", "sqlite:rel.db"}, "/somewhere");
  EXPECT_EQ(app.focused(), 2);
  ASSERT_EQ(app.events().size(), 1u);
  auto event = Json::parse(app.events()[0].second);
  EXPECT_EQ(event["request"]["params"]["filePath"], "/somewhere/rel.db");
  EXPECT_EQ(event["request"]["params"]["name"], "somewhere");
  EXPECT_EQ(event["requestId"].get<std::string>().size(), 36u);
}

}  // namespace
}  // namespace vellumdock::testing
