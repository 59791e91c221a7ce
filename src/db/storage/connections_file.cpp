// "connections.json": reading (layout upgrades, password-storage repair, orphan pruning),
// writing, and the saved-connection operations.
#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "db/storage/connections_internal.hpp"
#include "db/storage/files.hpp"
#include "logging.hpp"

namespace vellumdock::db::storage {
namespace {

using credentials::SecretKind;
using detail::Node;
namespace fs = std::filesystem;
using types::AppError;
using types::PasswordStorage;
namespace codec = vellumdock::codec;

const logging::Logger log("vellumdock_lib::db::storage");

constexpr std::string_view file_name = "connections.json";
// Loading a file with a lower number rewrites it at this version, after a backup of its old bytes.
constexpr std::uint64_t current_version = 3;

// Applied at every depth by migrate_keys_v0_to_v1; a key that is not in this table keeps its
// spelling.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> v0_key_renames{{
    {"ssl_mode", "sslMode"},
    {"folder_id", "folderId"},
    {"password_storage", "passwordStorage"},
    {"parent_connection_id", "parentConnectionId"},
    {"parent_id", "parentId"},
    {"container_id", "containerId"},
    {"secret_ref", "secretRef"},
    {"item_id", "itemId"},
    {"field_id", "fieldId"},
    {"field_map", "fieldMap"},
    {"secret_id", "secretId"},
}};

// Versions 0 to 2 keep colour and icon as flat keys; version 3 has a `paint` object.
void upgrade_paint(Node& connections) {
  // A value that is not an array is left alone here; decode_list rejects it later with a message
  // that names the list.
  if (!detail::is_array(connections)) return;
  for (Node& conn : std::get<Node::Array>(connections.value)) {
    if (!detail::is_map(conn)) continue;
    const Node* paint = detail::find_member(conn, "paint");
    // Settled before the take_member calls below, because those erase entries of the same map and
    // would leave `paint` pointing at a moved or removed element.
    const bool has_paint = paint && detail::is_map(*paint);
    auto color = detail::take_member(conn, "color");
    detail::take_member(conn, "icon");
    // A `paint` object already there wins, but the flat keys are gone by now in either case. A
    // `paint` of another type, such as null, counts as absent and is replaced below.
    if (has_paint) continue;
    Node::Map fresh;
    // For example, "color": "red" with any icon becomes {"kind": "shape", "shape": "square",
    // "color": "red"}. A missing or non-string colour gives {"kind": "none"}.
    if (color && color->type() == Node::Type::String) {
      fresh.push_back({detail::string_node("kind"), detail::string_node("shape")});
      fresh.push_back({detail::string_node("shape"), detail::string_node("square")});
      fresh.push_back({detail::string_node("color"), std::move(*color)});
    } else {
      fresh.push_back({detail::string_node("kind"), detail::string_node("none")});
    }
    detail::set_member(conn, "paint", Node{std::move(fresh)});
  }
}

struct Pruned {
  std::vector<std::string> connection_ids;
  bool any = false;
};

// Which connections have a chain of parents that ends at a connection without a parent.
std::vector<bool> rooted_flags(const std::vector<SavedConnection>& connections) {
  // The views borrow the ids held in `connections`, so the list must not change while this set
  // lives. The result is plain flags by index, which callers can keep while they move records
  // about.
  std::unordered_set<std::string_view> rooted;
  for (const auto& c : connections) {
    if (!c.parentConnectionId) rooted.insert(c.id);
  }
  // Repeats until a pass adds nothing, since a child may stand before its parent in the list. With
  // C (parent B), B (parent A), A: the set starts as {A}, the first pass adds B, the second adds
  // C, the third ends the loop. Records that are each other's parents never enter the set, nor
  // does a child whose parent id is absent.
  for (bool added = true; added;) {
    added = false;
    for (const auto& c : connections) {
      if (c.parentConnectionId && !rooted.contains(c.id) && rooted.contains(*c.parentConnectionId)) {
        rooted.insert(c.id);
        added = true;
      }
    }
  }
  std::vector<bool> keep(connections.size());
  // The flag follows the id, so records that share an id are kept or dropped together.
  for (std::size_t i = 0; i < connections.size(); ++i) keep[i] = rooted.contains(connections[i].id);
  return keep;
}

bool has_password_without_storage(const SavedConnection& c) {
  return c.password && c.passwordStorage.is<PasswordStorage::None>();
}

bool credential_missing(const NeonProject& p, const std::unordered_set<std::string_view>& credential_ids) {
  return !credential_ids.contains(p.credentialId);
}

// The views point into `credentials`, which must outlive the set and stay unchanged.
std::unordered_set<std::string_view> ids_of(const std::vector<NeonCredential>& credentials) {
  std::unordered_set<std::string_view> ids;
  for (const auto& c : credentials) ids.insert(c.id);
  return ids;
}

// Whether a read of these lists would repair or prune nothing (and so give them back unchanged).
bool settled(const std::vector<SavedConnection>& connections, const std::vector<NeonCredential>& credentials,
             const std::vector<NeonProject>& projects) {
  if (std::any_of(connections.begin(), connections.end(), has_password_without_storage)) return false;
  const auto keep = rooted_flags(connections);
  if (std::find(keep.begin(), keep.end(), false) != keep.end()) return false;
  const auto credential_ids = ids_of(credentials);
  return std::none_of(projects.begin(), projects.end(),
                      [&](const NeonProject& p) { return credential_missing(p, credential_ids); });
}

// Drops the records without a rooted chain and reports their ids, so that the caller can delete
// their secrets once the shorter list is on disk.
Pruned prune_orphaned_connections(std::vector<SavedConnection>& connections) {
  const std::vector<bool> keep = rooted_flags(connections);
  // With nothing to drop, the vector is left as it is and `any` stays false, which spares the
  // caller a rewrite.
  if (std::find(keep.begin(), keep.end(), false) == keep.end()) return {};
  Pruned pruned;
  pruned.any = true;
  std::vector<SavedConnection> kept;
  kept.reserve(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    auto& c = connections[i];
    if (keep[i]) {
      kept.push_back(std::move(c));
      continue;
    }
    log.warn("pruning orphaned child connection",
             {{"connection_id", c.id}, {"parent_id", c.parentConnectionId.value_or("")}});
    pruned.connection_ids.push_back(c.id);  // never the id of a kept record
  }
  connections = std::move(kept);
  return pruned;
}

bool prune_orphaned_projects(std::vector<NeonProject>& projects,
                             const std::vector<NeonCredential>& credentials) {
  // These views borrow from the credentials and not from the list being erased, so they stay valid
  // throughout the erase.
  const auto credential_ids = ids_of(credentials);
  const auto before = projects.size();
  std::erase_if(projects, [&](const NeonProject& p) {
    if (!credential_missing(p, credential_ids)) return false;
    log.warn("pruning neon project whose credential is missing",
             {{"project_id", p.id}, {"credential_id", p.credentialId}});
    return true;
  });
  return projects.size() != before;
}

// Keeps a password found in the file by naming the storage that matches where it was found.
// Answers whether a record changed, which makes the load write the file back.
bool repair_password_storage(std::vector<SavedConnection>& connections) {
  bool changed = false;
  for (auto& c : connections) {
    if (has_password_without_storage(c)) {
      c.passwordStorage.value = PasswordStorage::Plaintext{};
      changed = true;
    }
  }
  return changed;
}

std::string render(const std::vector<SavedConnection>& connections,
                   const std::vector<NeonCredential>& neon_credentials,
                   const std::vector<NeonProject>& neon_projects) {
  std::string out;
  out.reserve(1024 + connections.size() * 512);
  codec::JsonWriter w(out, codec::Style::Indented);
  // The 4 is the number of keys written below: the version and the three lists. A further key has
  // to raise it.
  w.begin_map(4);
  w.key("version");
  w.uint(current_version);
  w.key("connections");
  codec::codec_write(w, connections);
  w.key("neonCredentials");
  codec::codec_write(w, neon_credentials);
  w.key("neonProjects");
  codec::codec_write(w, neon_projects);
  w.end_map();
  return out;
}

// The lists of the file as last read or written, with the bytes they came from. They are used
// again only when the file still holds exactly those bytes: times and inodes cannot tell two
// rewrites within one clock tick apart (whole-second and network file systems reuse both).
// Guarded by connections_lock().
struct Snapshot {
  fs::path path;
  std::string text;
  ConnectionLists lists;
};
// Hands out a reference to the single instance, so a reset or assignment by the load or the write
// is seen by the next call of either.
std::optional<Snapshot>& snapshot() {
  static std::optional<Snapshot> s;
  return s;
}

}  // namespace

// A plain, non-recursive mutex: code that already holds it must call load_connections_file or
// write_connections_file, not the public operations below, which lock it themselves. local_lock
// returns this same mutex for "connections.json".
std::mutex& connections_lock() {
  static std::mutex lock;
  return lock;
}

// Edits the tree in place: arrays are walked item by item, maps are renamed and then descended
// into, and other values are left alone.
void migrate_keys_v0_to_v1(Node& value) {
  if (detail::is_array(value)) {
    for (Node& item : std::get<Node::Array>(value.value)) migrate_keys_v0_to_v1(item);
    return;
  }
  if (!detail::is_map(value)) return;
  // {"parent_id": "a"} becomes {"parentId": "a"}, appended at the end of the map. If both
  // spellings are present, the old key's value replaces the new key's.
  for (const auto& [old_key, new_key] : v0_key_renames) {
    if (auto moved = detail::take_member(value, old_key)) detail::set_member(value, new_key, std::move(*moved));
  }
  // Runs after the renames, so values that were just moved to a new key are visited as well.
  for (auto& entry : std::get<Node::Map>(value.value)) migrate_keys_v0_to_v1(entry.value);
}

// Needs connections_lock() held, as it reads and replaces the snapshot and may write the file. A
// document goes through parsing, layout upgrade, decoding, repair and pruning; if a step changed
// something, the result is written back before it is returned.
Result<ConnectionLists> load_connections_file() {
  auto path = detail::config_file(file_name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto& cached = snapshot();
  auto bytes = detail::read_if_present(*path);
  if (!bytes) {
    cached.reset();
    return std::unexpected(std::move(bytes.error()));
  }
  // The file is read each time; a match only saves the parsing and the steps after it. The caller
  // gets a copy of the lists and can change it without touching the snapshot.
  if (cached && cached->path == *path && *bytes && **bytes == cached->text) return cached->lists;
  cached.reset();
  // A missing file is an empty store without `unusable` set, so the first save may create it.
  if (!*bytes) return ConnectionLists{};
  // The order of these names fixes the indexes 0, 1 and 2 used for `doc.lists` below.
  auto read = detail::parse_store_document(*path, std::move(**bytes), {"connections", "neonCredentials", "neonProjects"});
  if (!read) return std::unexpected(std::move(read.error()));
  detail::StoreDocument& doc = *read;
  // The reason travels with empty lists, so plain reads go on while load_connections_for_change
  // refuses. This comes before the first use of `doc.lists`, which is empty in this case.
  if (doc.unusable) {
    ConnectionLists empty;
    empty.unusable = std::move(doc.unusable);
    return empty;
  }
  const std::uint64_t version = doc.version;
  Node& connections = doc.lists[0];

  bool changed = false;
  if (version == 0) migrate_keys_v0_to_v1(connections);
  if (version < current_version) {
    upgrade_paint(connections);
    // Set even if no record needed an edit: a version 2 file without colours is still rewritten,
    // to carry the new version number.
    changed = true;
  }

  ConnectionLists lists;
  // All three lists must decode before anything is written; a single bad record returns an error
  // and the file keeps its bytes.
  auto decoded_connections = detail::decode_list<SavedConnection>(file_name, "connections", connections);
  if (!decoded_connections) return std::unexpected(std::move(decoded_connections.error()));
  auto decoded_credentials = detail::decode_list<NeonCredential>(file_name, "neonCredentials", doc.lists[1]);
  if (!decoded_credentials) return std::unexpected(std::move(decoded_credentials.error()));
  auto decoded_projects = detail::decode_list<NeonProject>(file_name, "neonProjects", doc.lists[2]);
  if (!decoded_projects) return std::unexpected(std::move(decoded_projects.error()));
  lists.connections = std::move(*decoded_connections);
  lists.neon_credentials = std::move(*decoded_credentials);
  lists.neon_projects = std::move(*decoded_projects);

  if (repair_password_storage(lists.connections)) changed = true;
  const Pruned pruned = prune_orphaned_connections(lists.connections);
  const bool projects_pruned = prune_orphaned_projects(lists.neon_projects, lists.neon_credentials);

  if (changed || pruned.any || projects_pruned) {
    // Only a layout upgrade keeps a backup, made from the bytes as read: version 1 gives
    // "connections.json.v1.bak". It has to succeed before the rewrite, or the old layout would be
    // lost. A repair or prune at the current version makes none.
    if (version < current_version) {
      if (auto kept = detail::keep_backup(*path, doc.text, version); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
    auto written = write_connections_file(lists.connections, lists.neon_credentials, lists.neon_projects);
    if (!written) return std::unexpected(std::move(written.error()));
    // Comes after the successful write: had the write failed, the file would still list these
    // connections and they would have lost their secrets.
    for (const auto& id : pruned.connection_ids) credentials::delete_all_secrets_for(id);
  } else {
    // Nothing changed, so the text read still matches the lists. In the other branch
    // write_connections_file has already dealt with the snapshot, using the new text.
    cached = Snapshot{*path, std::move(doc.text), lists};
  }
  return lists;
}

Result<void> write_connections_file(const std::vector<SavedConnection>& connections,
                                    const std::vector<NeonCredential>& neon_credentials,
                                    const std::vector<NeonProject>& neon_projects) {
  auto path = detail::config_file(file_name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto& cached = snapshot();
  // Dropped before the write, so that a failed write leaves no snapshot and the next load parses
  // what is really on disk.
  cached.reset();
  std::string text = render(connections, neon_credentials, neon_projects);
  auto written = detail::write_atomic(*path, text);
  // Lists that a load would still repair or prune are written but not cached. A cached copy would
  // match the file's bytes and let the next load skip that work.
  if (written && settled(connections, neon_credentials, neon_projects)) {
    cached = Snapshot{*path, std::move(text), ConnectionLists{connections, neon_credentials, neon_projects, {}}};
  }
  return written;
}

namespace detail {

Result<ConnectionLists> load_connections_for_change() {
  auto lists = load_connections_file();
  if (!lists) return lists;
  if (lists->unusable) {
    // An unusable document reads as empty lists, so writing after a change would replace its whole
    // content with little more than that change.
    return std::unexpected(AppError::InvalidParameter{
        fmt::format("Refusing to write: {}", *lists->unusable)});
  }
  return lists;
}

// Does not look at `unusable`; the lists should come from load_connections_for_change, which has
// already refused such a document.
Result<void> write_lists(const ConnectionLists& lists) {
  return write_connections_file(lists.connections, lists.neon_credentials, lists.neon_projects);
}

}  // namespace detail

Result<std::vector<SavedConnection>> load_saved_connections() {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = load_connections_file();
  if (!lists) return std::unexpected(std::move(lists.error()));
  auto& connections = lists->connections;
  std::unordered_set<std::string_view> seen;
  seen.reserve(connections.size());
  std::vector<bool> shadowed(connections.size());
  // insert() reports false for an id seen before, so the first record with an id wins: ids a, b, a
  // give false, false, true. Later ones are left out of the answer but stay in the file. All flags
  // are set before the next loop moves records, because `seen` borrows their ids.
  for (std::size_t i = 0; i < connections.size(); ++i) shadowed[i] = !seen.insert(connections[i].id).second;
  std::vector<SavedConnection> out;
  out.reserve(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!shadowed[i]) out.push_back(std::move(connections[i]));
  }
  return out;
}

// Works in a fixed order: check the parent, put the password in the keychain, write the file, then
// undo or tidy up the keychain depending on how the write went.
Result<void> save_connection(SavedConnection conn) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  auto& connections = lists->connections;

  // A child without its parent in the list would be pruned by the next load, so it is refused
  // here, before the keychain or the file is touched.
  if (conn.parentConnectionId) {
    const auto& parent = *conn.parentConnectionId;
    const bool present = std::any_of(connections.begin(), connections.end(),
                                     [&](const SavedConnection& c) { return c.id == parent; });
    if (!present) {
      log.warn("refusing to save child whose parent is not present",
               {{"connection_id", conn.id}, {"parent_id", parent}});
      return std::unexpected(AppError::InvalidParameter{
          fmt::format("Parent connection not found: {}", parent)});
    }
  }

  auto existing = std::find_if(connections.begin(), connections.end(),
                               [&](const SavedConnection& c) { return c.id == conn.id; });
  // Read now because the record behind `existing` is overwritten further down.
  const bool was_keychain = existing != connections.end() &&
                            existing->passwordStorage.is<PasswordStorage::Keychain>();
  const bool to_keychain = conn.passwordStorage.is<PasswordStorage::Keychain>();

  // What the keychain held before, so that a failed write can put it back.
  bool stored = false;
  std::optional<std::string> previous;
  if (to_keychain) {
    // Without a new password the keychain is not touched, so a secret stored earlier for this id
    // remains in use.
    if (conn.password) {
      if (was_keychain) {
        if (auto old = credentials::retrieve_secret(conn.id, SecretKind::DatabasePassword)) previous = std::move(*old);
      }
      // Stored ahead of the file write, so a keychain failure returns with the file as it was.
      auto put = credentials::store_secret(conn.id, SecretKind::DatabasePassword, *conn.password);
      if (!put) return put;
      stored = true;
    }
    // The keychain has the password now; clearing it keeps it out of the file.
    conn.password.reset();
  } else if (!conn.passwordStorage.is<PasswordStorage::Plaintext>()) {
    // For storage that is neither Keychain nor Plaintext the password is dropped. Left in a record
    // with None, it would be turned into Plaintext by the repair on the next load.
    conn.password.reset();
  }

  // Copied because `conn` is moved from just below, while the keychain steps after the write still
  // need the id.
  const std::string id = conn.id;
  if (existing != connections.end()) {
    *existing = std::move(conn);
  } else {
    connections.push_back(std::move(conn));
  }

  auto written = detail::write_lists(*lists);
  if (!written) {
    // Puts back the earlier password, or removes the new one if there was none to restore. The
    // results are ignored so that the caller sees the write error that caused this.
    if (stored) {
      if (previous) {
        (void)credentials::store_secret(id, SecretKind::DatabasePassword, *previous);
      } else {
        (void)credentials::delete_secret(id, SecretKind::DatabasePassword);
      }
    }
    return written;
  }
  // On a change from Keychain to another storage the old secret goes only once the file no longer
  // refers to it. A failed deletion does not fail the save, which is already on disk.
  if (was_keychain && !to_keychain) (void)credentials::delete_secret(id, SecretKind::DatabasePassword);
  return {};
}

Result<void> delete_saved_connection(std::string_view id) {
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = detail::load_connections_for_change();
  if (!lists) return std::unexpected(std::move(lists.error()));
  // Removes every record with this id, duplicates included; an unknown id removes none and still
  // succeeds. Children stay in the written file, but such a list is not settled and so not cached:
  // the next load prunes them and deletes their secrets.
  std::erase_if(lists->connections, [&](const SavedConnection& c) { return c.id == id; });
  auto written = detail::write_lists(*lists);
  if (!written) return written;
  // Done after the write, so that a failed one leaves the connection with its secrets.
  credentials::delete_all_secrets_for(id);
  return {};
}

}  // namespace vellumdock::db::storage
