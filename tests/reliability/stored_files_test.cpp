// Damaged files and a full disk, through the program's command table (`vellumdock-invoke`): a
// corrupt or truncated store file is a clear error and is never written over, a corrupt cache
// file is a miss, a full disk fails a save without harming what was saved, and a kill -9 in the
// middle of a write leaves the previous file whole. Every check compares the files byte for byte.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "app/temp_dir.hpp"
#include "support.hpp"
#include "support/json_member.hpp"
#include "support/sshd.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

// Every file under the data directory but the lock files and logs, by relative path.
Files files_of(const fs::path& data) {
  Files out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), data).string();
    const std::string name = e.path().filename().string();
    if (name.ends_with(".lock") || rel.starts_with("logs") || name.ends_with(".log")) continue;
    out[rel] = read_all(e.path());
  }
  return out;
}

std::string changed(const Files& before, const Files& after) {
  std::string out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) out += "  removed " + k + "\n";
    else if (it->second != v) out += "  changed " + k + "\n";
  }
  for (const auto& [k, v] : after) {
    if (!before.contains(k)) out += "  added " + k + "\n";
  }
  return out;
}

Json connection(const std::string& id, const std::string& filler = "") {
  return {{"id", id},         {"name", "Sales " + id + filler}, {"host", "db.example"}, {"port", 5432},
          {"database", "d"},  {"user", "u"},                    {"sslMode", nullptr},   {"driver", "postgres"},
          {"password", "pw"}, {"passwordStorage", {{"kind", "plaintext"}}}};
}

Json entry(const std::string& sql) {
  return {{"storedAt", 5},
          {"statements", Json::array({{{"columns", Json::array({{{"name", "a"}, {"data_type", "int8"}, {"column_kind", "integer"}}})},
                                       {"rows", Json::array({{{"a", 1}}, {{"a", 2}}})},
                                       {"query_time_ms", 1},
                                       {"sql", sql},
                                       {"truncated", false}}})}};
}

Json cmd(const std::string& name, Json args = Json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }
Json tab(const std::string& cmd_name, const std::string& tab_id, const std::string& key) {
  return cmd(cmd_name, {{"connectionId", "c1"}, {"tabId", tab_id}, {"key", key}});
}

class StoredFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return dir.path() / "data"; }

  void SetUp() override { fs::create_directories(data()); }

  std::vector<Json> run(const std::vector<Json>& requests) {
    Invoke invoke(data(), dir.path(), requests);
    EXPECT_EQ(invoke.wait(), 0) << read_all(dir.path() / "invoke.err");
    auto answers = invoke.answers();
    EXPECT_EQ(answers.size(), requests.size()) << read_all(dir.path() / "invoke.err");
    answers.resize(requests.size());
    return answers;
  }

  // Two connections, two folders, the settings and two cached tabs, written by the program.
  void populate() {
    const auto answers = run({
        cmd("save_connection", {{"conn", connection("a")}}),
        cmd("save_connection", {{"conn", connection("b")}}),
        cmd("save_folder", {{"folder", {{"id", "f1"}, {"name", "Prod"}}}}),
        cmd("save_folder", {{"folder", {{"id", "f2"}, {"name", "Dev"}, {"parentId", "f1"}}}}),
        cmd("save_json", {{"key", "settings"}, {"value", {{"theme", "dark"}, {"mcpAccess", "read"}}}}),
        cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k1"}, {"entry", entry("select 1")}}),
        cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t2"}, {"key", "k2"}, {"entry", entry("select 2")}}),
    });
    for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
  }
};

struct Damage {
  std::string name;
  std::function<std::string(const std::string&)> apply;
};

std::vector<Damage> damages() {
  return {
      {"empty", [](const std::string&) { return std::string(); }},
      {"cut to one byte", [](const std::string& s) { return s.substr(0, 1); }},
      {"cut in half", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
      {"last byte gone", [](const std::string& s) { return s.substr(0, s.size() - 1); }},
      {"zeroes", [](const std::string& s) { return std::string(s.size(), '\0'); }},
      {"not UTF-8", [](const std::string& s) { return s.substr(0, s.size() / 3) + "\xff\xfe\xc0\xaf" + s.substr(s.size() / 3); }},
      {"wrong shape", [](const std::string&) { return std::string(R"({"version":3,"connections":{"a":1},"folders":7})"); }},
      {"top-level text", [](const std::string&) { return std::string("\"connections\""); }},
  };
}

// What reads a store file, and what would write it; the configuration store refuses to write
// over a file it cannot read, while a state file is only ever written whole.
struct StoreFile {
  std::string file;
  Json read;
  Json write;
  bool write_refused;
};

TEST_F(StoredFilesTest, ADamagedStoreFileIsAClearErrorAndIsNeverWrittenOver) {
  populate();
  const Files saved = files_of(data());
  const std::vector<StoreFile> store = {
      {"connections.json", cmd("load_saved_connections"), cmd("save_connection", {{"conn", connection("c")}}), true},
      {"folders.json", cmd("load_folders"), cmd("save_folder", {{"folder", {{"id", "f3"}, {"name", "New"}}}}), true},
      {"settings.json", cmd("load_json", {{"key", "settings"}}), cmd("save_json", {{"key", "settings"}, {"value", {{"x", 1}}}}), false},
  };
  for (const auto& f : store) {
    ASSERT_TRUE(saved.contains(f.file)) << f.file;
    for (const auto& d : damages()) {
      SCOPED_TRACE(f.file + ", " + d.name);
      // The directory as populated, then the one file damaged.
      for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
      for (const auto& [rel, bytes] : saved) {
        fs::create_directories((data() / rel).parent_path());
        write_file(data() / rel, bytes);
      }
      const std::string damaged = d.apply(saved.at(f.file));
      write_file(data() / f.file, damaged);
      const Files before = files_of(data());

      const auto answers = run({f.read, f.write, f.read});
      // A damaged file that still reads (a document of no version reads as empty) must then refuse
      // the write; one that does not read is an error naming the problem.
      for (const auto& a : answers) {
        if (!a.contains("err")) continue;
        const std::string text = a["err"].dump();
        EXPECT_GT(text.size(), 8u) << text;
      }
      Files after = files_of(data());
      if (f.write_refused) {
        EXPECT_TRUE(answers[1].contains("err")) << "a write over a damaged " << f.file << ": " << answers[1].dump();
        EXPECT_EQ(read_all(data() / f.file), damaged);
      } else {
        EXPECT_TRUE(answers[1].contains("ok")) << answers[1].dump();
        EXPECT_TRUE(answers[2].contains("ok")) << answers[2].dump();
        after.erase(f.file);
        after[f.file] = before.at(f.file);
      }
      EXPECT_EQ(changed(before, after), "");
    }
  }
}

TEST_F(StoredFilesTest, ADamagedCacheFileIsAMissAndTheOtherCachedResultsStay) {
  populate();
  const fs::path t1 = data() / "cache" / "queries" / "c1" / "t1";
  const fs::path t2 = data() / "cache" / "queries" / "c1" / "t2";
  ASSERT_TRUE(fs::is_directory(t1));
  const Files saved = files_of(data());
  std::vector<fs::path> targets;
  for (const auto& e : fs::directory_iterator(t1)) targets.push_back(e.path());
  ASSERT_GE(targets.size(), 2u) << "an index and an entry";
  for (const auto& target : targets) {
    for (const auto& d : damages()) {
      SCOPED_TRACE(target.filename().string() + ", " + d.name);
      for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
      for (const auto& [rel, bytes] : saved) {
        fs::create_directories((data() / rel).parent_path());
        write_file(data() / rel, bytes);
      }
      write_file(target, d.apply(saved.at(fs::relative(target, data()).string())));
      const auto answers = run({tab("cache_load_tab_entry", "t1", "k1"), tab("cache_load_tab_entry", "t2", "k2"),
                                cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k1"},
                                                            {"entry", entry("select again")}}),
                                tab("cache_load_tab_entry", "t1", "k1")});
      // The damaged tab misses (or answers what was stored, where the damage left it whole)...
      ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
      if (!answers[0]["ok"].is_null()) {
        EXPECT_EQ(answers[0]["ok"]["statements"][0]["sql"], "select 1");
      }
      // ...the other tab keeps its result, byte for byte...
      ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
      EXPECT_EQ(answers[1]["ok"]["statements"][0]["sql"], "select 2");
      const Files now = files_of(data());
      for (const auto& [rel, bytes] : saved) {
        if (fs::path(rel).parent_path().filename() == "t2") {
          ASSERT_TRUE(now.contains(rel)) << rel;
          EXPECT_EQ(now.at(rel), bytes) << rel;
        }
      }
      EXPECT_TRUE(fs::is_directory(t2));
      // ...and the damaged tab works again.
      EXPECT_TRUE(answers[2].contains("ok")) << answers[2].dump();
      ASSERT_TRUE(answers[3].contains("ok")) << answers[3].dump();
      EXPECT_EQ(answers[3]["ok"]["statements"][0]["sql"], "select again");
    }
  }
}

// A tmpfs of its own, filled up: the data directory lives on it.
class FullDiskTest : public StoredFilesTest {
 protected:
  fs::path mount_point;
  bool mounted = false;

  void SetUp() override {
    mount_point = dir.path() / "disk";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
      const std::string why = std::strerror(errno);
      if (in_ci()) FAIL() << "cannot mount a tmpfs: " << why;
      GTEST_SKIP() << "cannot mount a tmpfs: " << why;
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  fs::path data() const { return mount_point / "data"; }

  std::vector<Json> run_here(const std::vector<Json>& requests) {
    Invoke invoke(data(), dir.path(), requests);
    EXPECT_EQ(invoke.wait(), 0) << read_all(dir.path() / "invoke.err");
    auto answers = invoke.answers();
    answers.resize(requests.size());
    return answers;
  }

  // Fills the disk to the last byte.
  void fill() {
    std::ofstream filler(mount_point / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    filler.close();
    std::ofstream small(mount_point / "filler2", std::ios::binary);
    while (small.put('x')) small.flush();
  }
  void release() {
    fs::remove(mount_point / "filler");
    fs::remove(mount_point / "filler2");
  }
};

TEST_F(FullDiskTest, AFullDiskFailsTheSaveClearlyAndKeepsEverySavedByte) {
  fs::create_directories(data());
  auto answers = run_here({
      cmd("save_connection", {{"conn", connection("a")}}),
      cmd("save_folder", {{"folder", {{"id", "f1"}, {"name", "Prod"}}}}),
      cmd("save_json", {{"key", "settings"}, {"value", {{"theme", "dark"}}}}),
      cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k1"}, {"entry", entry("select 1")}}),
  });
  for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
  const Files saved = files_of(data());
  fill();

  const std::string big(4096, 'n');
  answers = run_here({
      cmd("save_connection", {{"conn", connection("b", big)}}),
      cmd("save_folder", {{"folder", {{"id", "f2"}, {"name", big}}}}),
      cmd("save_json", {{"key", "settings"}, {"value", {{"theme", big}}}}),
      cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k2"}, {"entry", entry(big)}}),
      cmd("load_saved_connections"),
      tab("cache_load_tab_entry", "t1", "k1"),
  });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(answers[i].contains("err")) << i << ": " << answers[i].dump();
    EXPECT_NE(answers[i]["err"].dump().find("space"), std::string::npos) << answers[i].dump();
  }
  ASSERT_TRUE(answers[4].contains("ok")) << answers[4].dump();
  EXPECT_EQ(answers[4]["ok"].size(), 1u);
  ASSERT_TRUE(answers[5].contains("ok")) << answers[5].dump();
  EXPECT_EQ(answers[5]["ok"]["statements"][0]["sql"], "select 1");
  // Nothing saved was touched and no half-written copy is left.
  EXPECT_EQ(changed(saved, files_of(data())), "");

  release();
  answers = run_here({cmd("save_connection", {{"conn", connection("b", big)}}), cmd("load_saved_connections")});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"].size(), 2u);
}

// The program killed with SIGKILL at moments spread over its writes: the file it was writing is
// the previous one or the next one, whole and readable, never a mix or a stub.
TEST_F(StoredFilesTest, AKillDuringAStoreOrCacheWriteLeavesThePreviousFileWhole) {
  populate();
  const std::string big(200000, 'z');  // long writes, so kills land inside them
  const std::vector<Json> writes = {
      cmd("save_connection", {{"conn", connection("a", big)}}),
      cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k1"}, {"entry", entry(big)}}),
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string connections_before = read_all(data() / "connections.json");
    {
      std::vector<Json> many;
      for (int i = 0; i < 20; ++i) many.insert(many.end(), writes.begin(), writes.end());
      Invoke writer(data(), dir.path(), many);
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
      writer.kill9();
    }
    const std::string connections_after = read_all(data() / "connections.json");
    const auto answers = run({cmd("load_saved_connections"), tab("cache_load_tab_entry", "t1", "k1"),
                              tab("cache_load_tab_entry", "t2", "k2")});
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    EXPECT_EQ(answers[0]["ok"].size(), 2u);
    if (connections_after != connections_before) {
      // A new whole file: it reads, with the long name.
      EXPECT_EQ(answers[0]["ok"][0]["name"], "Sales a" + big);
    }
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    ASSERT_FALSE(answers[1]["ok"].is_null()) << "the cached result was lost";
    const std::string sql = answers[1]["ok"]["statements"][0]["sql"];
    EXPECT_TRUE(sql == "select 1" || sql == big) << sql.substr(0, 40);
    ASSERT_TRUE(answers[2].contains("ok"));
    EXPECT_EQ(answers[2]["ok"]["statements"][0]["sql"], "select 2");
  }
}

// What is not a regular file in a store file's place (a FIFO, whose open would wait for a writer;
// a socket; a device, here /dev/zero, whose read never ends) is a clean error, at the start of
// `vellumdock-invoke` and of `--mcp` alike: nothing waits on it.
TEST_F(StoredFilesTest, WhatIsNotARegularFileInAStoreFilesPlaceIsACleanErrorAndNothingHangs) {
  struct Odd {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Odd> odds = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }},
      {"a socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
         ::close(fd);
       }},
      {"a device",  // /dev/zero itself where nodes can be made, else a link to it
       [](const fs::path& p) {
         if (::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", p);
       }},
  };
  struct Place {
    std::string file;
    Json read;  // answers an error naming the file
  };
  const std::vector<Place> places = {
      {"connections.json", cmd("load_saved_connections")},
      {"folders.json", cmd("load_folders")},
      {"settings.json", cmd("load_json", {{"key", "settings"}})},
      {"tool-paths.json", cmd("load_json", {{"key", "tool-paths"}})},
      {".connections.json.lock", cmd("save_connection", {{"conn", connection("a")}})},
  };
  for (const auto& place : places) {
    for (const auto& odd : odds) {
      SCOPED_TRACE(place.file + " is " + odd.name);
      for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
      odd.make(data() / place.file);
      {
        Invoke invoke(data(), dir.path(), {place.read, cmd("load_saved_connections")});
        const auto status = invoke.wait_for(20s);
        ASSERT_TRUE(status.has_value()) << "vellumdock-invoke hung";
        EXPECT_EQ(*status, 0) << read_all(dir.path() / "invoke.err");
        const auto answers = invoke.answers();
        ASSERT_EQ(answers.size(), 2u) << read_all(dir.path() / "invoke.err");
        ASSERT_TRUE(answers[0].contains("err")) << answers[0].dump();
        EXPECT_NE(answers[0]["err"].dump().find(place.file + " is not a regular file"), std::string::npos)
            << answers[0].dump();
      }
      {
        McpProcess mcp({{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()},
                        {"VELLUMDOCK_DATA_DIR", data().string()}},
                       dir.path() / "mcp.err");
        mcp.send_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        mcp.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        mcp.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_connections","arguments":{}}})");
        std::optional<Json> listed;
        for (int lines = 0; lines < 4 && !listed; ++lines) {
          const auto line = mcp.read_line(20s);
          if (!line) break;
          Json j = Json::parse(*line, nullptr, false);
          if (!j.is_discarded() && j.value("id", 0) == 2) listed = std::move(j);
        }
        ASSERT_TRUE(listed.has_value()) << "--mcp hung: " << read_all(dir.path() / "mcp.err");
        if (place.file == "connections.json" || place.file == ".connections.json.lock") {
          EXPECT_NE(listed->dump().find("is not a regular file"), std::string::npos) << listed->dump();
        }
        mcp.close_stdin();
        EXPECT_TRUE(mcp.wait(20s).has_value());
      }
    }
  }
}

// Killed with SIGKILL in the middle of a tab-cache put, the program leaves a temporary copy of the
// entry beside it. The next start takes it away, and so do a put, a load and the sweep of a
// program already running when one turns up; the cached results stay.
TEST_F(StoredFilesTest, ATemporaryCopyLeftByAKilledCachePutIsRemovedAndTheResultsStay) {
  populate();
  const fs::path t1 = data() / "cache" / "queries" / "c1" / "t1";
  auto leftovers = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(t1)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  };
  const std::string big(1000000, 'q');
  std::optional<std::pair<fs::path, std::string>> left;
  for (int round = 0; round < 20 && !left; ++round) {
    std::vector<Json> puts;
    for (int i = 0; i < 20; ++i) {
      puts.push_back(cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k" + std::to_string(i)},
                                                 {"entry", entry(big)}}));
    }
    Invoke writer(data(), dir.path(), puts);
    // Killed the moment a temporary copy shows: inside a write.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && leftovers().empty()) {
    }
    writer.kill9();
    if (auto found = leftovers(); !found.empty()) left.emplace(found.front(), read_all(found.front()));
  }
  ASSERT_TRUE(left.has_value()) << "no kill landed inside a write";
  SCOPED_TRACE(left->first.filename().string());

  // The next start.
  EXPECT_EQ(run({}).size(), 0u);
  EXPECT_TRUE(leftovers().empty()) << "the start left " << left->first;

  const std::vector<std::pair<std::string, Json>> steps = {
      {"a put", cmd("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k9"}, {"entry", entry("select 9")}})},
      {"a load", tab("cache_load_tab_entry", "t1", "k1")},
      {"the sweep", cmd("cache_sweep_orphans", {{"knownConnections", {"c1"}}, {"knownTabsPerConnection", {{"c1", {"t1", "t2"}}}}})},
  };
  InvokeSession session(data(), dir.path());
  for (const auto& [what, request] : steps) {
    SCOPED_TRACE(what);
    write_file(left->first, left->second);  // one turns up while the program runs
    const Json answer = session.request(request["cmd"], request["args"]);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(leftovers().empty()) << what << " left " << left->first;
  }
  const Json kept = session.request("cache_load_tab_entry", {{"connectionId", "c1"}, {"tabId", "t2"}, {"key", "k2"}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  EXPECT_EQ(member(kept, "ok", "statements").at(0).value("sql", ""), "select 2");
}

// The data directory on an ext4 of its own with 128-byte inodes, which keep whole-second times,
// and few inodes, so that a file rewritten by rename soon gets an inode number back. Two
// programs there saving in turn, one of them twice in a row, within one second: every save
// answered ok is in the file after each round.
class CoarseTimesTest : public StoredFilesTest {
 protected:
  fs::path mount_point;
  bool mounted = false;

  void SetUp() override {
    if (::geteuid() != 0) {
      if (in_ci()) FAIL() << "needs root to mount a file system";
      GTEST_SKIP() << "needs root to mount a file system";
    }
    const fs::path image = dir.path() / "ext4.img";
    mount_point = dir.path() / "coarse";
    fs::create_directories(mount_point);
    const std::string made = run_command("truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 -N 64 '" +
                                         image.string() + "' 2>&1 && mount -o loop '" + image.string() + "' '" +
                                         mount_point.string() + "' 2>&1 && echo mounted");
    if (made.find("mounted") == std::string::npos) {
      if (in_ci()) FAIL() << "cannot mount a loop ext4: " << made;
      GTEST_SKIP() << "cannot mount a loop ext4: " << made;
    }
    mounted = true;
    fs::create_directories(mount_point / "data");
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
};

// Rounds of: A saves its record, then B saves its own twice. With a kept copy trusted by its
// times, A's next save writes back the file as A last saw it, and B's saves are undone. After
// every save the file holds the last name each program was answered ok for.
void alternate_saves(const fs::path& data, const fs::path& dir, int rounds) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  InvokeSession a(data, dir / "a");
  InvokeSession b(data, dir / "b");
  std::map<std::string, std::string> saved;  // id → the name last answered ok
  int undone = 0;
  auto save = [&](InvokeSession& s, const std::string& id, const std::string& name) {
    Json conn = connection(id);
    conn["name"] = name;
    const Json answer = s.request("save_connection", {{"conn", conn}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    saved[id] = name;
    const Json file = Json::parse(read_all(data / "connections.json"), nullptr, false);
    std::map<std::string, std::string> names;
    for (const auto& c : member(file, "connections")) names[member(c, "id").get<std::string>()] = member(c, "name");
    if (names != saved && ++undone <= 5) {
      ADD_FAILURE() << "after saving " << name << ": a is \"" << names["a"] << "\", b is \"" << names["b"] << "\"";
    }
  };
  for (int round = 0; round < rounds && undone == 0; ++round) {
    const std::string n = fmt::format("{:04}", round);
    save(a, "a", "A-" + n);
    save(b, "b", "B-" + n + "-1");
    save(b, "b", "B-" + n + "-2");
  }
  EXPECT_EQ(undone, 0);
}

TEST_F(StoredFilesTest, SavesInTurnByTwoProgramsAreAllKept) { alternate_saves(data(), dir.path(), 200); }

TEST_F(CoarseTimesTest, SavesInTurnByTwoProgramsAreAllKeptOnWholeSecondTimes) {
  alternate_saves(mount_point / "data", dir.path(), 200);
}

}  // namespace
}  // namespace vellumdock::testing
