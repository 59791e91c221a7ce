#pragma once
// The configuration store: the JSON files of the data directory.
//
//   "connections.json"  saved connections, Neon credentials and Neon projects (version 3)
//   "folders.json"      sidebar folders (version 1)
//   state files          settings, history, tabs, ... (db/storage/state_files.hpp)
//
//   auto list = storage::load_saved_connections();       // Result<std::vector<SavedConnection>>
//   storage::save_connection(std::move(conn));           // upsert by id, secret to the keychain
//   storage::delete_saved_connection(id);                // and its keychain entries
//   storage::upsert_neon_branch_metadata(project_id, branches);
//
// Every operation reads its file afresh (the records last parsed from "connections.json" are used
// again only while the file holds the very same bytes) and writes it whole (temporary file with a unique name,
// fsync, rename; a file that is a symbolic link is written through, so the link stays). Every
// read-modify-write of "connections.json", every change of "folders.json" and every write of a
// state file holds that file's store lock: the process's mutex (for "connections.json"
// connections_lock()), then flock on ".<name>.lock" in the data directory, which other processes
// of this program honour; a lock that cannot be taken fails the operation with Io. The waits
// block the calling thread: callers on the runtime run these on the blocking pool. Older layouts are
// upgraded on the first read, keeping a copy of the old file as "<name>.v<N>.bak". A file or a
// record that does not decode fails the read with InvalidParameter and is never overwritten; a
// document without a usable "version" reads as empty, and changes refuse to write over it. What
// stands in a store file's place and is not a regular file (a FIFO, socket or device) fails the
// read with Io "<name> is not a regular file", without blocking on it.
// Keychain entries are removed only after the write that drops their records has succeeded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/connection.hpp"
#include "db/types/connection_paint.hpp"
#include "db/types/error.hpp"
#include "db/types/neon_records.hpp"

namespace vellumdock::db::storage {

using types::ConnectionFolder;
using types::NeonCredential;
using types::NeonProject;
using types::Result;
using types::SavedConnection;

// ── Data directory and configuration files ─────────────────────────────────────────────────

// paths::data_dir(), created (0700, with missing parents) when its metadata cannot be read.
Result<std::filesystem::path> config_dir();

// The data-directory files the configuration-file commands may delete or open, by exact name:
// otherwise InvalidParameter "Unknown config file: {}". The file need not exist.
Result<std::filesystem::path> resolve_config_file(std::string_view filename);

// Removes one accepted configuration file and the "<name>.v<N>.bak" copies that layout upgrades
// kept of it; a missing file is success. Holds the file's store lock (for "connections.json"
// connections_lock() and its lock file), so no store operation writes it again right after.
// Removing "connections.json" then removes the keychain entries of every connection and Neon
// credential the file held. A failed removal is InvalidParameter with the system's text.
Result<void> delete_config_file(std::string_view filename);

// Start-up step: removes the temporary copies of store and state files that a killed process
// left ("." + name + ".tmp-*", also beside a link target), each file's store lock held, so a
// write in progress in another live process is never touched. Failures are skipped.
void remove_stray_temporaries();

// ── Interface state files ──────────────────────────────────────────────────────────────────

enum class StoreKey : std::uint8_t { Settings, History, Tabs, Layout, Favorites, ToolPaths, Keybindings };

// "settings", "history", "tabs", "layout", "favorites", "tool-paths", "keybindings", byte for byte.
std::optional<StoreKey> parse_store_key(std::string_view text);
std::string_view store_key_text(StoreKey key);
std::string_view store_key_file(StoreKey key);  // "settings.json", ...

// ── "connections.json" ─────────────────────────────────────────────────────────────────────

// The process's half of the lock held from the read of "connections.json" to the end of its
// write by every change of it (the other half is its lock file, taken after this).
std::mutex& connections_lock();

struct ConnectionLists {
  std::vector<SavedConnection> connections;
  std::vector<NeonCredential> neon_credentials;
  std::vector<NeonProject> neon_projects;
  // Set when the document has no usable layout (no or a bad "version", a top-level scalar): the
  // lists read as empty and the store refuses to write over the file.
  std::optional<std::string> unusable;
};

// Reads, upgrades, repairs and prunes the file (writing it back when any of that changed it).
// Callers hold connections_lock().
Result<ConnectionLists> load_connections_file();
// Writes the three lists as version 3. Callers hold connections_lock().
Result<void> write_connections_file(const std::vector<SavedConnection>& connections,
                                    const std::vector<NeonCredential>& neon_credentials,
                                    const std::vector<NeonProject>& neon_projects);
// Renames the snake_case keys of the unversioned layout, recursively, in place.
void migrate_keys_v0_to_v1(codec::Node& value);

// The saved connections in file order, one per id: a record whose id an earlier one already has
// (a hand-edited file) is left out, as every look-up by id finds the first. The file keeps it.
Result<std::vector<SavedConnection>> load_saved_connections();
// Replaces the first connection with the same id in place or appends it. The password goes to the
// keychain (keychain storage), stays in the record (plaintext) or is dropped (every other
// storage). A parent that is not saved is InvalidParameter and nothing is written.
Result<void> save_connection(SavedConnection conn);
// Removes every connection with the id, then its keychain entries. Children are pruned (with
// their keychain entries) by the next read.
Result<void> delete_saved_connection(std::string_view id);

// ── "folders.json" ─────────────────────────────────────────────────────────────────────────

Result<std::vector<ConnectionFolder>> load_folders();
Result<void> write_folders(const std::vector<ConnectionFolder>& folders);
Result<void> save_folder(ConnectionFolder folder);
// Removes the folder (sub-folders stay as they are) and clears `folderId` of its connections.
Result<void> delete_folder(std::string_view id);

// ── Neon records in "connections.json" ─────────────────────────────────────────────────────

// One branch of a Neon project as the Neon service lists it.
struct NeonBranch {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
};

Result<std::vector<NeonCredential>> load_neon_credentials();
Result<void> save_neon_credential(NeonCredential credential);
// Removes the credential, its projects and their branch connections, then the keychain entries
// of those connections and the credential's API key.
Result<void> remove_neon_credential(std::string_view credential_id);
Result<std::vector<NeonProject>> load_neon_projects();
// A project whose credential is not stored is InvalidParameter and nothing is written.
Result<void> save_neon_project(NeonProject project);
// Removes the project and its branch connections, then their keychain entries.
Result<void> remove_neon_project(std::string_view project_id);
// Applies `change` to the syncedBranchIds of the project as stored now, under the lock, so that
// concurrent one-id changes of one project all land; writes only when `change` answers true.
// The project as it stands afterwards; ConnectionNotFound "Connection not found: {}" (the id)
// when no project has that id.
Result<NeonProject> change_synced_branch_ids(std::string_view project_id,
                                             const std::function<bool(std::vector<std::string>&)>& change);
// Creates or updates the branch connections "{project}:branch:{branch}" (parents first); writes
// only when something changed.
Result<void> upsert_neon_branch_metadata(std::string_view project_id, std::vector<NeonBranch> branches);

// Parents before children, otherwise input order; each branch id once. A cycle of parent links
// is broken at the member that comes first in the input (logged as a warning).
std::vector<NeonBranch> topologically_sort_by_parent(std::vector<NeonBranch> branches);
// Ids of the connections whose source is a neonBranch of the project, in list order.
std::vector<std::string> branch_connection_ids_for_project(const std::vector<SavedConnection>& connections,
                                                          std::string_view project_id);
std::string branch_connection_id(std::string_view project_id, std::string_view branch_id);
// The saved connection of a branch: id branch_connection_id, the branch's name, empty host and
// user, port 5432, "neondb", SSL mode "require", PostgreSQL, password storage none, a neonBranch
// source whose parentBranchId is `branch.parent_id`, and the given parent connection.
SavedConnection new_branch_connection(std::string_view project_id, const NeonBranch& branch,
                                      std::optional<std::string> parent_connection_id);

}  // namespace vellumdock::db::storage
