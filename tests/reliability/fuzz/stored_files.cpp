// The readers of the data directory's JSON files: "connections.json", "folders.json" and the
// state files. Whatever the bytes, a read fails or succeeds; a file that fails is left exactly as
// it was, and one that reads reads the same again (any upgrade or repair it needed is written once).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "codec/codec.hpp"
#include "db/storage.hpp"
#include "db/storage/state_files.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

namespace fs = std::filesystem;
namespace storage = db::storage;

fs::path data_dir() {
  // Under AFL++ every input is a process of its own: scripts/fuzz names one folder for them all.
  static const fs::path dir = [] {
    if (const char* given = std::getenv("VD_FUZZ_STORE_DIR"); given && *given) {
      const fs::path own = fs::path(given) / "data";
      fs::create_directories(own);
      ::setenv("VELLUMDOCK_DATA_DIR", own.c_str(), 1);
      return own;
    }
    // Removed at exit by name: the path object may be gone by then.
    static char made[] = "/tmp/vd-fuzz-store-XXXXXX";
    if (::mkdtemp(made) == nullptr) std::abort();
    ::setenv("VELLUMDOCK_DATA_DIR", made, 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(made), ec);
    });
    return fs::path(made);
  }();
  return dir;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A new file each time (new inode), so no reader can take it for the one before.
void put(const fs::path& p, std::string_view bytes) {
  const fs::path tmp = p.string() + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::rename(tmp, p);
}

void clear_dir() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir(), ec)) fs::remove_all(e.path(), ec);
}

template <class T>
std::string listed(const std::vector<T>& items) {
  std::string out;
  for (const auto& i : items) out += codec::to_json(i) + "\n";
  return out;
}

std::string lists_text(const storage::ConnectionLists& l) {
  return listed(l.connections) + "|" + listed(l.neon_credentials) + "|" + listed(l.neon_projects) + "|" +
         l.unusable.value_or("-");
}

// Reads `file` twice through `read` (text of the result, or nothing when it failed).
template <class Read>
void check_reader(const fs::path& file, std::string_view bytes, Read read) {
  put(file, bytes);
  const auto first = read();
  const std::string after_first = read_file(file);
  if (!first) {
    VD_FUZZ_CHECK(after_first == bytes, "a file that failed to read was changed");
    return;
  }
  const auto second = read();
  VD_FUZZ_CHECK(second.has_value(), "a file that read once failed the second time");
  VD_FUZZ_CHECK(*second == *first, "two reads of one file disagree:\n" + *first + "\n---\n" + *second);
  VD_FUZZ_CHECK(read_file(file) == after_first, "a second read wrote the file again");
}

void one(std::string_view input) {
  clear_dir();
  const char which = input.empty() ? 0 : input[0];
  const std::string_view bytes = input.empty() ? input : input.substr(1);
  switch (static_cast<unsigned char>(which) % 4) {
    case 0:
      check_reader(data_dir() / "connections.json", bytes, []() -> std::optional<std::string> {
        std::lock_guard lock(storage::connections_lock());
        auto r = storage::load_connections_file();
        if (!r) return std::nullopt;
        return lists_text(*r);
      });
      break;
    case 1:
      check_reader(data_dir() / "folders.json", bytes, []() -> std::optional<std::string> {
        auto r = storage::load_folders();
        if (!r) return std::nullopt;
        return listed(*r);
      });
      break;
    default: {
      const auto key = static_cast<unsigned char>(which) % 4 == 2 ? storage::StoreKey::Settings : storage::StoreKey::Tabs;
      check_reader(data_dir() / std::string(storage::store_key_file(key)), bytes, [key]() -> std::optional<std::string> {
        auto r = storage::load_json(key);
        if (!r) return std::nullopt;
        return r->has_value() ? (*r)->dump() : std::string("none");
      });
    }
  }
}

std::string record(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"N","host":"h","port":5432,"database":"d","user":"u","sslMode":null,"driver":"postgres",)"
         R"("passwordStorage":{"kind":"plaintext"},"password":"pw")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// The first byte picks the file.
std::string tagged(char which, const std::string& text) { return std::string(1, which) + text; }

std::vector<std::string> seeds() {
  return {
      tagged(0, R"({"version":3,"connections":[)" + record("a") + "," +
                    record("b", R"("parentConnectionId":"a","mcpAccess":"write","folderId":"f")") + "," +
                    record("c", R"("sshTunnel":{"host":"s","port":22,"user":"u","auth":{"kind":"agent"}})") +
                    R"(],"neonCredentials":[{"id":"n","name":"N"}],"neonProjects":[{"id":"p","credentialId":"n","name":"P"}]})"),
      tagged(0, R"({"version":2,"connections":[)" +
                    record("a", R"("paint":{"kind":"icon","name":"db"},"color":"#0f0","icon":"x")") + "]}"),
      tagged(0, R"([{"id":"a","name":"A","host":"h","port":5432,"database":"d","user":"u","ssl_mode":"require",)"
                R"("password_storage":{"kind":"none"},"color":"#f00"}])"),
      tagged(1, R"({"version":1,"folders":[{"id":"a","name":"A"},{"id":"b","name":"B","parentId":"a","color":"#fff"}]})"),
      tagged(1, R"({"folders":[{"id":"a","name":"A"}]})"),
      tagged(2, R"({"state":{"connectionDefaults":{"mcpAccess":"read"},"theme":"dark"},"version":1})"),
      tagged(3, R"({"state":{"tabs":[{"id":"t1","kind":"query","sql":"select 1"}],"active":"t1"}})"),
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  // The keychain is never reached: a record that would need it fails at once.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  (void)data_dir();
  return run({"stored_files", seeds,
              {"\"version\":3", "\"version\":1", "\"connections\":", "\"folders\":", "\"parentConnectionId\":\"a\"",
               "\"passwordStorage\":{\"kind\":\"keychain\"}", "\"sshTunnel\":", "null", "{}", "[]", "1e999", "-0",
               "\"\\ud800\"", "\"state\":"},
              one},
             argc, argv);
}
