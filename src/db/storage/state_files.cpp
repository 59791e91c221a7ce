// The data directory, the state files and the configuration files.
#include "db/storage/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "logging.hpp"
#include "paths.hpp"

namespace vellumdock::db::storage {
namespace {

using detail::Node;
using types::AppError;
using types::IoError;
namespace codec = vellumdock::codec;
namespace fs = std::filesystem;

const logging::Logger log("vellumdock_lib::db::storage");

struct KeyFile {
  std::string_view key;
  std::string_view file;
};
// The position of a row is the numeric value of its StoreKey: parse_store_key casts the index, and
// the two lookups below index by the key. Reordering rows without the enumerators would send state
// to the wrong file.
constexpr std::array<KeyFile, 7> store_keys{{
    {"settings", "settings.json"},
    {"history", "history.json"},
    {"tabs", "tabs.json"},
    {"layout", "layout.json"},
    {"favorites", "favorites.json"},
    {"tool-paths", "tool-paths.json"},
    {"keybindings", "keybindings.json"},
}};

// The names that resolve_config_file accepts. They are compared whole, so a name with a directory
// part or ".." is refused.
constexpr std::array<std::string_view, 8> config_files{
    "settings.json", "connections.json", "folders.json", "tabs.json",
    "layout.json",   "favorites.json",   "history.json", "tool-paths.json"};

// Keychain owners named in a connections document, read leniently so that even a file the store
// cannot decode gives up what it can.
struct SecretOwners {
  std::vector<std::string> connections;
  std::vector<std::string> neon_credentials;
};

// A missing or non-array list adds nothing, and an item without a string id is skipped, so one odd
// record does not hide the rest.
void collect_ids(const Node* list, std::vector<std::string>& out) {
  if (!list || !detail::is_array(*list)) return;
  for (const Node& item : list->as<Node::Array>()) {
    const Node* id = detail::find_member(item, "id");
    if (id && id->type() == Node::Type::String) out.push_back(id->as<std::string>());
  }
}

// Returns empty lists when the file is missing, unreadable or not parseable, so a damaged file
// does not block its own deletion.
SecretOwners secret_owners(const fs::path& path) {
  SecretOwners owners;
  auto text = detail::read_if_present(path);
  if (!text || !*text) return owners;
  auto doc = detail::parse_document(**text);
  if (!doc) return owners;
  // A document whose root is an array is taken as the connection list itself, with no Neon
  // credentials.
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

// False means that stat failed for whatever reason, not only that the file is missing.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "<name>.v<N>.bak" beside the file.
bool is_backup_of(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || !entry.ends_with(".bak")) return false;
  // For "folders.json.v12.bak" and "folders.json" this leaves ".v12"; the 4 is the length of
  // ".bak". The checks below then want ".v" and at least one digit, so "folders.json.v.bak" does
  // not match.
  std::string_view middle = entry.substr(name.size(), entry.size() - name.size() - 4);
  if (middle.size() < 3 || !middle.starts_with(".v")) return false;
  middle.remove_prefix(2);
  return std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Collects the matches first and unlinks afterwards, so the directory is not altered while it is
// being iterated. The first failed unlink ends the work and is returned.
Result<void> remove_backups(const fs::path& path) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_backup_of(it->path().filename().native(), path.filename().native())) found.push_back(it->path());
  }
  for (const auto& backup : found) {
    if (auto removed = remove_file(backup); !removed) return removed;
  }
  return {};
}

}  // namespace

// Creates the directory when stat cannot find it, so asking for a path can have an effect on disk.
Result<fs::path> config_dir() {
  fs::path dir = paths::data_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && !paths::create_private_dirs(dir)) {
    // Taken at once, before another call can change errno. EIO stands in when the failure left no
    // error number.
    const int err = errno;
    return std::unexpected(AppError(IoError::from_errno(err ? err : EIO)));
  }
  return dir;
}

// Gives none for text that is not in the table; the match is exact and case-sensitive.
std::optional<StoreKey> parse_store_key(std::string_view text) {
  for (std::size_t i = 0; i < store_keys.size(); ++i) {
    if (store_keys[i].key == text) return static_cast<StoreKey>(i);
  }
  return std::nullopt;
}

// at() throws for a key value beyond the table instead of reading past its end.
std::string_view store_key_text(StoreKey key) { return store_keys.at(static_cast<std::size_t>(key)).key; }
std::string_view store_key_file(StoreKey key) { return store_keys.at(static_cast<std::size_t>(key)).file; }

// Keeps three outcomes apart: an error, no file (an empty optional), and a value, which may itself
// be JSON null. It takes no lock.
Result<std::optional<nlohmann::ordered_json>> load_json(StoreKey key) {
  auto path = detail::config_file(store_key_file(key));
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = detail::read_if_present(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<nlohmann::ordered_json>{};
  auto doc = detail::parse_document(**text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto value = codec::read<nlohmann::ordered_json>(*doc, codec::Mode::Document);
  if (!value) return std::unexpected(AppError::InvalidParameter{value.error().message()});
  return std::optional<nlohmann::ordered_json>(std::move(*value));
}

Result<void> save_json(StoreKey key, nlohmann::ordered_json value) {
  auto path = detail::config_file(store_key_file(key));
  if (!path) return std::unexpected(std::move(path.error()));
  // Serialized before the lock is taken, so the lock covers just the write. The old content is not
  // read or merged: the last save replaces the file whole.
  const std::string text = codec::to_json(value, codec::Style::Indented);
  auto guard = detail::lock_store_file(store_key_file(key));
  if (!guard) return std::unexpected(std::move(guard.error()));
  return detail::write_atomic(*path, text);
}

// Does not check that the file exists, only that its name is known.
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
  // Under the file's lock, so that no store operation writes it again right after; the secrets
  // of its records go once the file is gone.
  auto guard = detail::lock_store_file(filename);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const bool present = metadata_readable(*path);
  SecretOwners owners;
  // Must come before the unlink, because the ids of the secrets' owners are read from the file
  // itself.
  if (present && filename == "connections.json") owners = secret_owners(*path);
  // An absent file is not an error; its backups are still looked for and removed.
  if (present) {
    if (auto removed = remove_file(*path); !removed) return removed;
  }
  // The copies kept by layout upgrades hold the same records, passwords included.
  if (auto removed = remove_backups(*path); !removed) return removed;
  // Last on purpose: if removing the file fails, the function has already returned and the records
  // still on disk keep their secrets.
  for (const auto& id : owners.connections) credentials::delete_all_secrets_for(id);
  for (const auto& id : owners.neon_credentials) {
    (void)credentials::delete_secret(id, credentials::SecretKind::NeonApiKey);
  }
  return {};
}

void remove_stray_temporaries() {
  // These two have no StoreKey, so they are added to the names from the table by hand.
  std::vector<std::string_view> names{"connections.json", "folders.json"};
  for (const auto& k : store_keys) names.push_back(k.file);
  for (auto name : names) {
    auto path = detail::config_file(name);
    if (!path) continue;
    // Looked for first without the lock, so that a start makes no lock file it does not need.
    if (detail::remove_stray_copies(*path, true) == 0) continue;
    auto guard = detail::lock_store_file(name);
    // Best effort: a file whose path or lock cannot be had is skipped and the others are still
    // handled.
    if (!guard) continue;
    // Looks again under the lock, since the files may have changed after the first look; only what
    // this pass removes is logged.
    if (auto removed = detail::remove_stray_copies(*path); removed > 0) {
      log.info("removed temporary copies left by an interrupted write",
               {{"file", std::string(name)}, {"count", static_cast<std::int64_t>(removed)}});
    }
  }
}

}  // namespace vellumdock::db::storage
