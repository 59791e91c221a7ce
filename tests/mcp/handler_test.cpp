// The request handler in process: the reader's records, the live-connection guard and the
// activity reports an application handle receives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "codec/json_writer.hpp"
#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "mcp/handler.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"
#include "mcp/saved_snapshot.hpp"
#include "runtime/task.hpp"

namespace vellumdock::mcp {
namespace {

using protocol::Json;
using protocol::read_request;

// The id is kept as text because a parsed 1.0e3 would not be written back the same way. The
// members come in any order, the unknown `z` is passed over, and an empty `jsonrpc` is accepted,
// so judging the version is not the reader's work.
TEST(RequestReader, KeepsTheFourMembersAndTheIdAsWritten) {
  auto r = read_request(R"(  {"params":{"b":[1,2.5,"x",null,true]},"id":  1.0e3 ,"jsonrpc":"","method":"m","z":{}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->jsonrpc, "");
  EXPECT_EQ(r->method, "m");
  ASSERT_TRUE(r->id);
  EXPECT_EQ(r->id->text, "1.0e3");
  ASSERT_TRUE(r->params);
  EXPECT_EQ(r->params->dump(), R"({"b":[1,2.5,"x",null,true]})");

  // Params may be any JSON value, not just an object or array. These requests have no id, and the
  // reader leaves it unset without an error.
  for (const char* params : {"[1]", "3", "\"t\"", "false"}) {
    auto p = read_request(std::string(R"({"jsonrpc":"2.0","method":"m","params":)") + params + "}");
    ASSERT_TRUE(p) << params;
    EXPECT_EQ(p->params->dump(), params);
    EXPECT_FALSE(p->id);
  }
  // An explicit null reads the same as a member left out, for the id and for the params.
  auto nulls = read_request(R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->id);
  EXPECT_FALSE(nulls->params);
  // "As written" covers the tokens, not the blanks between them: a structured id comes back
  // compact.
  auto id_object = read_request(R"({"jsonrpc":"2.0","id":{ "a" : [ 1 , {"b":-2} ] },"method":"m"})");
  ASSERT_TRUE(id_object);
  EXPECT_EQ(id_object->id->text, R"({"a":[1,{"b":-2}]})");
}

TEST(RequestReader, ErrorsNameTheirLineAndColumn) {
  auto r = read_request("{\"jsonrpc\":\"2.0\",\n\"method\":1}");
  ASSERT_FALSE(r);
  // On the second line the 1 stands in column 10. The error names column 11, the brace after it,
  // where the number is known to have ended.
  EXPECT_EQ(r.error(), "invalid type: integer, expected a string at line 2 column 11");
  // At the end of the text the column is the number of characters read on the last line: none for
  // an empty text, one for the blank after the newline.
  EXPECT_EQ(read_request("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_request(" \n ").error(), "EOF while parsing a value at line 2 column 1");
}

TEST(ResponseWriter, WritesOnlyWhatIsPresentInItsOrder) {
  using protocol::JsonRpcResponse;
  using protocol::RawJson;
  // The id goes out as its raw text, quotes included. The result keeps `b` before `a`, writes é as
  // its two UTF-8 bytes and escapes the newline, so the response stays on one line.
  EXPECT_EQ(protocol::response_text(JsonRpcResponse::success(RawJson{"\"x\""}, Json::parse(R"({"b":1,"a":"\u00e9\n"})"))),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"b\":1,\"a\":\"\xC3\xA9\\n\"}}");
  // Without an id the member is left out, not written as null.
  EXPECT_EQ(protocol::response_text(JsonRpcResponse::error(std::nullopt, -32700, "Parse error: \"q\"")),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: \"q\""}})");
  protocol::McpToolCallResult failed{{{"text", "boom"}}, true};
  EXPECT_EQ(protocol::to_json_value(failed).dump(), R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
}

// A tool text given as its escaped pieces is the tool result holding that text, byte for byte,
// whether joined by the writer or written part by part through the transport.
TEST(ResponseWriter, AToolTextInPiecesIsTheToolResultOfItsText) {
  using protocol::JsonRpcResponse;
  using protocol::RawJson;
  struct Case {
    std::optional<RawJson> id;
    std::vector<std::string> cut;  // the text, cut between whole characters
    bool failed;
  };
  // Three MiB is far more than a pipe holds, so this response cannot be written in one go. The
  // quote, newline and backslash at the end each need an escape after the long plain run.
  const std::string long_text = std::string(3 << 20, 'x') + "\"\n\\";
  // The cases include a text with no pieces at all, an empty last piece, a control character, a
  // missing id, and an id whose trailing zero must survive.
  const std::vector<Case> cases = {
      {RawJson{"7"}, {"{\n  \"a\": \"say \\\"hi\\\"\"\n", "}"}, false},
      {RawJson{"\"id\""}, {"na\xc3\xafve \xe6\x97\xa5", "\x01\t", ""}, true},
      {std::nullopt, {"one"}, false},
      {RawJson{"1.50"}, {}, false},
      {RawJson{"2"}, {"[", long_text, "]"}, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& piece : c.cut) text += piece;
    SCOPED_TRACE(text.substr(0, 40));
    protocol::McpToolCallResult result{{{"text", text}}, std::nullopt};
    if (c.failed) result.isError = true;
    // The reference takes the ordinary route, with the whole text in one string. For a success
    // isError stays unset and so is not written; the pieces with `failed` false must leave it out
    // as well.
    const std::string expected = protocol::response_text(JsonRpcResponse::success(c.id, protocol::to_json_value(result)));

    protocol::ToolText tool{{}, c.failed};
    // Each piece is escaped on its own, which is why cuts may not split a character: the two bytes
    // of ï are not valid UTF-8 apart.
    for (const auto& piece : c.cut) codec::append_json_chars(tool.pieces.emplace_back(), piece);
    const auto response = JsonRpcResponse::tool(c.id, tool);
    EXPECT_EQ(protocol::response_text(response), expected);
    // Both buffers start with old content, so a response_parts that appended to them instead of
    // replacing it would show up in `joined`.
    std::string head = "stale", tail = "stale", joined;
    for (const auto part : protocol::response_parts(response, head, tail)) joined += part;
    EXPECT_EQ(joined, expected);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string read_back;
    // The reader has to run before the first write: with nobody emptying the pipe, the long case
    // would block for good once it was full.
    std::thread reader([fd = fds[0], &read_back] {
      char buf[1 << 16];
      // read returns 0 only when the write end is closed and the pipe is empty, which is what ends
      // this thread.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<std::size_t>(n));
    });
    {
      // The inner block destroys the transport before its descriptor is closed below. The input is
      // -1 because nothing is read through it.
      transport::StdioTransport out(-1, fds[1]);
      // The same response goes out twice, so writing must not use up its pieces. The ordinary
      // response after it shows that the stream is still in step.
      for (const auto* r : {&response, &response}) {
        auto written = runtime::block_on(out.write_response(*r));
        EXPECT_TRUE(written) << (written ? "" : written.error());
      }
      auto plain = runtime::block_on(out.write_response(JsonRpcResponse::success(c.id, Json::object())));
      EXPECT_TRUE(plain);
    }
    ::close(fds[1]);
    // Joined only after the write end is closed, or the thread would never finish; `read_back` may
    // be looked at only after the join.
    reader.join();
    ::close(fds[0]);
    const std::string plain = protocol::response_text(JsonRpcResponse::success(c.id, Json::object()));
    // Each response ends in exactly one newline. Comparing inside EXPECT_TRUE prints just the size
    // on a mismatch, not megabytes of text.
    EXPECT_TRUE(read_back == expected + "\n" + expected + "\n" + plain + "\n") << read_back.size();
  }
}

// Seeded mutations of well-formed requests: every text is read or refused with a position, and
// what is read writes back as one compact line.
TEST(RequestReader, MutatedRequestsAreReadOrRefusedWithAPosition) {
  // The second seed is an array of four values, so edits also start from a request that is not an
  // object.
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"connect","arguments":{"connection_id":"c1"}}})",
      R"(["2.0",{"a":[1,2,{"b":null}]},"ping",[true,false,-1.5e3]])",
      R"({"x":[[[{"y":"\u00e9\"\\"}]]],"jsonrpc":"1.0","method":"m","id":"\ud83d\ude00"})",
  };
  // Mostly characters with a meaning in JSON, so that edits hit the grammar, plus a raw control
  // byte and 0xff, which no valid UTF-8 contains.
  const std::string alphabet = "{}[]\",:0123456789.eE+-tfnul \\\t\n\x01\xff";
  // The fixed start gives the same 20,000 texts on every run, so a failure can be repeated. It
  // must not be zero: the shifts and xors below would then return zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[next() % seeds.size()];
    for (int edits = 1 + static_cast<int>(next() % 4); edits > 0; --edits) {
      // `at` may equal the size, which lets an insertion go at the very end. Erasing and replacing
      // do nothing there, so a round can make fewer than its one to four edits.
      const std::size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[next() % alphabet.size()]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[next() % alphabet.size()];
          break;
      }
    }
    auto r = read_request(text);
    if (!r) {
      // A refusal is a good outcome as long as it says where; the wording before the position is
      // left open.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << text << " -> " << r.error();
      continue;
    }
    ++read;
    const std::string line =
        protocol::response_text(protocol::JsonRpcResponse::success(r->id, r->params.value_or(Json::object())));
    // Messages are separated by newlines, so a raw one carried over from the id or the params
    // would split the response in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << text;
    if (r->id) {
      // The id is put into the response as text, without being parsed again, so it has to be valid
      // JSON by itself.
      EXPECT_TRUE(Json::accept(r->id->text)) << text << " -> " << r->id->text;
    }
  }
  // Without this the test would also pass if the reader refused every text.
  EXPECT_GT(read, 0u);
}

class GuardTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<db::ConnectionManager> manager;

  // The data directory is set before anything looks for it. The connections file is written after
  // the manager is created, so the names the test expects must come from a later read of the file.
  void SetUp() override {
    ::setenv("VELLUMDOCK_DATA_DIR", (dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(dir.path() / "data");
    std::ofstream(dir.path() / "l.db").flush();  // an empty file is an empty database
    auto cache = cache::Cache::init_at(dir.path() / "data");
    ASSERT_TRUE(cache);
    manager = db::ConnectionManager::create(std::make_shared<cache::Cache>(std::move(*cache)));
    std::ofstream(dir.path() / "data" / "connections.json")
        << R"({"version":3,"connections":[)"
           R"({"id":"c1","name":"Sales","host":"h","port":5432,"database":"d","user":"u","sslMode":null},)"
           R"({"id":"lite","name":"Lite","host":"","port":0,"database":"","user":"","sslMode":null,"driver":"sqlite",)"
           R"("filePath":")"
        << (dir.path() / "l.db").string() << R"(","passwordStorage":{"kind":"not_required"}}]})";
  }
  void TearDown() override {
    // Live connections belong to the manager, so they are ended here, while the directory holding
    // the SQLite file still exists.
    for (const auto& info : runtime::block_on(manager->list())) (void)runtime::block_on(manager->disconnect(info.id));
  }
};

TEST_F(GuardTest, TheLiveConnectionGuardOpensNothingAndCarriesTheMcpCategory) {
  auto closed = runtime::block_on(handler::mcp_connection(*manager, "c1"));
  ASSERT_FALSE(closed);
  // A saved connection that is not open is reported by its name. "C1" finds nothing, as ids are
  // case-sensitive, and so is reported by the id asked for.
  EXPECT_EQ(closed.error(), "Connection 'Sales' is not connected");
  auto unknown = runtime::block_on(handler::mcp_connection(*manager, "C1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Connection not found: C1");
  // Neither refusal may leave a connection behind: asking the guard must not connect as a side
  // effect.
  EXPECT_TRUE(runtime::block_on(manager->list()).empty());

  const McpHandler handler{manager, nullptr};
  auto saved = handler::load_visible_saved("lite");
  ASSERT_TRUE(saved) << saved.error();
  // Connecting goes through the tool, which takes both the chosen entry and the whole list it came
  // from. Only after that does the guard hand out a connection for the same id.
  auto opened = runtime::block_on(handler.dispatch_tool("connect", Json{{"connection_id", "lite"}}, saved->saved, saved->all));
  ASSERT_TRUE(opened) << opened.error();
  auto live = runtime::block_on(handler::mcp_connection(*manager, "lite"));
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->category(), db::types::SqlLogCategory::Mcp);
}

// The saved connections kept between tool calls: every kind of change to either file, or another
// data directory, must be seen by the next look, even a rewrite that keeps the size and puts the
// modification time back.
class SnapshotTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path data = dir.path() / "data";

  // Only the connections file is written, so a test starts without settings and c2 has the
  // built-in default, which the expectations below show to be read.
  void SetUp() override {
    ::setenv("VELLUMDOCK_DATA_DIR", data.c_str(), 1);
    std::filesystem::create_directories(data);
    write_connections("read");
  }
  std::filesystem::path connections() const { return data / "connections.json"; }
  std::filesystem::path settings() const { return data / "settings.json"; }

  // c1 with its own access, c2 inheriting the settings default; blanks keep the size the same
  // whatever the access.
  void write_connections(const std::string& access, const std::filesystem::path& at = {}) {
    // The access and its blanks together take 8 characters: "read" gets 4, "write" 3 and "hidden"
    // 2. A value longer than 8 would wrap the unsigned subtraction and make the string constructor
    // throw.
    std::string c1 = R"({"id":"c1","name":"One","host":"h","port":1,"database":"d","user":"u","sslMode":null,"mcpAccess":")" +
                     access + "\"}" + std::string(8 - access.size(), ' ');
    // Opening the file this way empties it and keeps its inode, which rewrite_keeping_mtime checks
    // for.
    std::ofstream(at.empty() ? connections() : at)
        << R"({"version":3,"connections":[)" << c1
        << R"(,{"id":"c2","name":"Two","host":"h","port":1,"database":"d","user":"u","sslMode":null}]})";
  }
  void write_settings(const std::string& access) {
    std::ofstream(settings()) << R"({"state":{"connectionDefaults":{"mcpAccess":")" << access << "\"}}"
                              << std::string(8 - access.size(), ' ') << "}";
  }
  // Rewrites the file in place through `write`, then gives it back its modification time.
  void rewrite_keeping_mtime(const std::filesystem::path& path, const std::function<void()>& write) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write();
    // utimensat takes the access time first, then the modification time. It cannot set the change
    // time, which moves on with this very call.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // These two checks guard the test itself: if the size or the inode differed, a change could be
    // noticed for a simpler reason than the one being tested.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
  }
  // Loads until a load is kept (one that no write overlapped).
  std::shared_ptr<const saved_snapshot::Snapshot> settled() {
    // Kept means that unchanged() returns the very object load() returned, not an equal one. After
    // ten seconds without that the helper records a failure and returns null, which the caller has
    // to check.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto loaded = saved_snapshot::load();
      if (!loaded) {
        ADD_FAILURE() << loaded.error();
        return nullptr;
      }
      if (auto kept = saved_snapshot::unchanged(); kept == *loaded) return kept;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no load was kept";
    return nullptr;
  }
  // "c1=<access> c2=<access>" as a tool call would see them now, files read afresh.
  static std::string seen() {
    std::ostringstream out;
    for (const char* id : {"c1", "c2"}) {
      auto visible = handler::load_visible_saved(id);
      // "none" covers a hidden connection and one that is not there. A blank follows each entry,
      // the last one too, so the expected strings end in a blank.
      out << id << "=" << (visible ? db::types::mcp_access_spellings[static_cast<std::size_t>(visible->access)] : "none") << " ";
    }
    return out.str();
  }
};

TEST_F(SnapshotTest, AKeptLoadLastsOnlyWhileNeitherFileNorTheDataDirectoryChanges) {
  const std::filesystem::path other = dir.path() / "other";
  struct Change {
    std::string what;
    std::function<void()> make;
    std::string seen_after;
  };
  // The changes build on one another, so their order matters. With settings on hidden, c2 is none
  // while c1 keeps its own write; once the settings are removed c2 is back to read; in the new
  // directory, which has no settings file, c2 is read again.
  const Change changes[] = {
      {"connections rewritten in place, same size and time", [&] { rewrite_keeping_mtime(connections(), [&] { write_connections("write"); }); },
       "c1=write c2=read "},
      {"settings created", [&] { write_settings("hidden"); }, "c1=write c2=none "},
      {"settings rewritten in place, same size and time", [&] { rewrite_keeping_mtime(settings(), [&] { write_settings("write"); }); },
       "c1=write c2=write "},
      {"connections replaced by a new file renamed over them",
       [&] {
         // Renaming swaps in another inode in one step, unlike the rewrites in place above.
         write_connections("hidden", data / "next.json");
         std::filesystem::rename(data / "next.json", connections());
       },
       "c1=none c2=write "},
      {"settings removed", [&] { std::filesystem::remove(settings()); }, "c1=none c2=read "},
      {"connections removed", [&] { std::filesystem::remove(connections()); }, "c1=none c2=none "},
      {"another data directory",
       [&] {
         std::filesystem::create_directories(other);
         write_connections("write", other / "connections.json");
         ::setenv("VELLUMDOCK_DATA_DIR", other.c_str(), 1);
       },
       "c1=write c2=read "},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const auto kept = settled();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(saved_snapshot::unchanged(), kept);  // looked at again: the same load, nothing parsed
    change.make();
    // Checked before seen(), because that loads the files again and may leave a new snapshot in
    // place of the old one.
    EXPECT_EQ(saved_snapshot::unchanged(), nullptr);
    EXPECT_EQ(seen(), change.seen_after);
  }
  // A load right after a write is kept, and a rewrite within the same clock tick, in place with
  // the same size and time, still shows: by the files' bytes.
  write_connections("read", other / "connections.json");
  // Plain load(), not settled(), which would try again and so hide a fresh load that was not kept.
  // The environment still points at `other` from the last change.
  const auto fresh = saved_snapshot::load();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(saved_snapshot::unchanged(), *fresh);
  rewrite_keeping_mtime(other / "connections.json", [&] { write_connections("hidden", other / "connections.json"); });
  EXPECT_EQ(saved_snapshot::unchanged(), nullptr);
}

TEST(GetStr, OnlyAJsonStringMemberOfAnObjectCounts) {
  // An empty string is a value that was given, not a missing one.
  EXPECT_EQ(*handler::get_str(Json{{"k", ""}}, "k"), "");
  // A number, a null, a key in the wrong case, an array and a string in place of the object, and
  // an array as the value all give the same message, so a wrong type reads as a missing parameter.
  for (const Json& args : {Json{{"k", 5}}, Json{{"k", nullptr}}, Json{{"K", "x"}}, Json::array({"k"}), Json("k"),
                           Json{{"k", Json::array({"x"})}}}) {
    auto got = handler::get_str(args, "k");
    ASSERT_FALSE(got) << args.dump();
    EXPECT_EQ(got.error(), "Missing required parameter: k");
  }
}

}  // namespace
}  // namespace vellumdock::mcp
