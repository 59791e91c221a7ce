// "connections.json" with 1,000 saved connections: load, save and delete through the store (and a
// load right after another program rewrote the file), and the same read-modify-write done by
// plain nlohmann::json as the peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "db/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = vellumdock::db::storage;
using vellumdock::db::types::SavedConnection;

// Times the connection store on a file of 1,000 entries, kept in a temporary directory that the
// store is pointed to through VELLUMDOCK_DATA_DIR. Each benchmark reaches that directory through
// data(), whose first call sets the variable and writes the file, so it has to come before the
// benchmark uses the store. The file's bytes stay in memory and restore() writes them back, so one
// benchmark can change or empty the file without affecting the next.
constexpr int connection_count = 1000;

// Gives the same entry for the same i, so a benchmark can get a stored entry's id by calling it
// again. The id ends in twelve digits: 500 gives 100000000500. Entries come in tens, the first
// being the parent of the other nine: 507 gets the id of 507 - 7 = 500, while 500 gets no parent.
SavedConnection make(int i) {
  SavedConnection c;
  c.id = "3f6c1e0a-0000-4000-8000-" + std::to_string(100000000000 + i);
  c.name = "Connection " + std::to_string(i);
  c.host = "db-" + std::to_string(i) + ".internal.example.com";
  c.port = 5432;
  c.database = "app_" + std::to_string(i % 17);
  c.user = "service_user";
  c.sslMode = "require";
  c.connectionTimeoutSeconds = 30;
  c.folderId = "folder-" + std::to_string(i % 9);
  c.order = static_cast<std::uint32_t>(i);
  c.passwordStorage.value = vellumdock::db::types::PasswordStorage::Keychain{};
  if (i % 10 != 0) c.parentConnectionId = "3f6c1e0a-0000-4000-8000-" + std::to_string(100000000000 + i - i % 10);
  return c;
}

struct DataDir {
  fs::path dir;
  std::string bytes;  // the file with 1,000 connections
  DataDir() {
    dir = fs::temp_directory_path() / ("vd-store-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("VELLUMDOCK_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // deletions then skip the keychain at once
    std::vector<SavedConnection> all;
    for (int i = 0; i < connection_count; ++i) all.push_back(make(i));
    // Held to the end of the constructor, so it covers the write and the reading back of the
    // bytes.
    std::lock_guard guard(storage::connections_lock());
    if (!storage::write_connections_file(all, {}, {})) std::abort();
    std::ifstream in(dir / "connections.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  ~DataDir() { fs::remove_all(dir); }
  // Opening for output truncates, so a longer file left by a benchmark leaves no tail behind.
  void restore() const { std::ofstream(dir / "connections.json", std::ios::binary) << bytes; }
};

DataDir& data() {
  static DataDir d;
  return d;
}

void BM_LoadSavedConnections(benchmark::State& state) {
  data().restore();
  for (auto _ : state) {
    auto list = storage::load_saved_connections();
    if (!list || list->size() != connection_count) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(list);
  }
  state.counters["bytes"] = static_cast<double>(data().bytes.size());
}

void BM_SaveConnection(benchmark::State& state) {
  data().restore();
  int i = 0;
  for (auto _ : state) {
    // The id stays that of entry 500 while the number in the name rises, so each save carries a
    // change.
    auto c = make(500);
    c.name = "renamed " + std::to_string(++i);
    if (!storage::save_connection(std::move(c))) state.SkipWithError("save failed");
  }
}

void BM_DeleteSavedConnection(benchmark::State& state) {
  data().restore();
  // Counts down, so children go before their parent: 509 to 501, then 500. After 1,000 deletions
  // the file is put back with the clock stopped.
  int next = connection_count;
  for (auto _ : state) {
    if (next == 0) {
      state.PauseTiming();
      data().restore();
      next = connection_count;
      state.ResumeTiming();
    }
    if (!storage::delete_saved_connection(make(--next).id)) state.SkipWithError("delete failed");
  }
}

// The first read after another program rewrote the file: parsed and decoded in full.
void BM_LoadAfterOutsideChange(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    data().restore();
    state.ResumeTiming();
    auto list = storage::load_saved_connections();
    if (!list || list->size() != connection_count) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(list);
  }
}

// The peer: the same read-modify-write with nlohmann::json alone.
void BM_PeerNlohmannReadWrite(benchmark::State& state) {
  data().restore();
  const fs::path path = data().dir / "connections.json";
  const fs::path tmp = data().dir / "peer.tmp";
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    auto doc = nlohmann::ordered_json::parse(s.str());
    doc["connections"][500]["name"] = "renamed";
    const std::string out = doc.dump(2);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    // The temporary file is in the same directory, so the rename replaces the target in one step,
    // after the fsync of its data.
    fs::rename(tmp, path);
  }
}

BENCHMARK(BM_LoadSavedConnections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteSavedConnection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAfterOutsideChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerNlohmannReadWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
