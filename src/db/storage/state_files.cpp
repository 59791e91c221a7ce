// The data directory, the state files and the configuration files.
#include "db/storage/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/json_value.hpp"
#include "db/credentials.hpp"
#include "db/storage/files.hpp"
#include "paths.hpp"

namespace vellumdock::db::storage {
namespace {

using detail::Node;
using types::AppError;
using types::IoError;
namespace codec = vellumdock::codec;
namespace fs = std::filesystem;

struct KeyFile {
  std::string_view key;
  std::string_view file;
};
constexpr std::array<KeyFile, 7> store_keys{{
    {"settings", "settings.json"},
    {"history", "history.json"},
    {"tabs", "tabs.json"},
    {"layout", "layout.json"},
    {"favorites", "favorites.json"},
    {"tool-paths", "tool-paths.json"},
    {"keybindings", "keybindings.json"},
}};

constexpr std::array<std::string_view, 8> config_files{
    "settings.json", "connections.json", "folders.json", "tabs.json",
    "layout.json",   "favorites.json",   "history.json", "tool-paths.json"};

// Keychain owners named in a connections document, read leniently so that even a file the store
// cannot decode gives up what it can.
struct SecretOwners {
  std::vector<std::string> connections;
  std::vector<std::string> neon_credentials;
};

void collect_ids(const Node* list, std::vector<std::string>& out) {
  if (!list || !detail::is_array(*list)) return;
  for (const Node& item : list->as<Node::Array>()) {
    const Node* id = detail::find_member(item, "id");
    if (id && id->type() == Node::Type::String) out.push_back(id->as<std::string>());
  }
}

SecretOwners secret_owners(const fs::path& path) {
  SecretOwners owners;
  auto text = detail::read_if_present(path);
  if (!text || !*text) return owners;
  auto doc = detail::parse_document(**text);
  if (!doc) return owners;
  if (detail::is_array(*doc)) {
    collect_ids(&*doc, owners.connections);
  } else {
    collect_ids(detail::find_member(*doc, "connections"), owners.connections);
    collect_ids(detail::find_member(*doc, "neonCredentials"), owners.neon_credentials);
  }
  return owners;
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(AppError::InvalidParameter{IoError::from_errno(errno).description});
  }
  return {};
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> config_dir() {
  fs::path dir = paths::data_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && !paths::create_private_dirs(dir)) {
    const int err = errno;
    return std::unexpected(AppError(IoError::from_errno(err ? err : EIO)));
  }
  return dir;
}

std::optional<StoreKey> parse_store_key(std::string_view text) {
  for (std::size_t i = 0; i < store_keys.size(); ++i) {
    if (store_keys[i].key == text) return static_cast<StoreKey>(i);
  }
  return std::nullopt;
}

std::string_view store_key_text(StoreKey key) { return store_keys.at(static_cast<std::size_t>(key)).key; }
std::string_view store_key_file(StoreKey key) { return store_keys.at(static_cast<std::size_t>(key)).file; }

Result<std::optional<nlohmann::ordered_json>> load_json(StoreKey key) {
  auto path = detail::config_file(store_key_file(key));
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = detail::read_if_present(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<nlohmann::ordered_json>{};
  auto doc = detail::parse_document(**text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto value = codec::read<nlohmann::ordered_json>(*doc, codec::Mode::Text);
  if (!value) return std::unexpected(AppError::InvalidParameter{value.error().message()});
  return std::optional<nlohmann::ordered_json>(std::move(*value));
}

Result<void> save_json(StoreKey key, nlohmann::ordered_json value) {
  auto path = detail::config_file(store_key_file(key));
  if (!path) return std::unexpected(std::move(path.error()));
  return detail::write_atomic(*path, codec::to_json(value, codec::Style::Indented));
}

Result<fs::path> resolve_config_file(std::string_view filename) {
  if (std::find(config_files.begin(), config_files.end(), filename) == config_files.end()) {
    return std::unexpected(AppError::InvalidParameter{fmt::format("Unknown config file: {}", filename)});
  }
  auto dir = config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fs::path(std::string(filename));
}

Result<void> delete_config_file(std::string_view filename) {
  auto path = resolve_config_file(filename);
  if (!path) return std::unexpected(std::move(path.error()));
  if (filename != "connections.json") {
    if (!metadata_readable(*path)) return {};
    return remove_file(*path);
  }
  // Under the lock, so that no store operation writes the file again right after; the secrets
  // of its records go once the file is gone.
  std::lock_guard guard(connections_lock());
  if (!metadata_readable(*path)) return {};
  const SecretOwners owners = secret_owners(*path);
  if (auto removed = remove_file(*path); !removed) return removed;
  for (const auto& id : owners.connections) credentials::delete_all_secrets_for(id);
  for (const auto& id : owners.neon_credentials) {
    (void)credentials::delete_secret(id, credentials::SecretKind::NeonApiKey);
  }
  return {};
}

}  // namespace vellumdock::db::storage
