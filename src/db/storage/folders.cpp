// "folders.json": the sidebar folders.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/storage.hpp"
#include "db/storage/connections_internal.hpp"
#include "db/storage/files.hpp"

namespace vellumdock::db::storage {
namespace {

using detail::Node;
using types::AppError;
namespace codec = vellumdock::codec;

// The same name selects both the path and the store lock, so all the folder operations below
// contend for one lock.
constexpr std::string_view file_name = "folders.json";
// write_folders stamps this into the file. Raising it also needs a new upgrade step in
// read_folders, which only converts version 0.
constexpr std::uint64_t current_version = 1;

struct FolderList {
  std::vector<ConnectionFolder> folders;
  // Holds the reason when the document cannot be used; folders is then empty. load_folders passes
  // on the empty list, while the changing operations turn the reason into an error.
  std::optional<std::string> unusable;
};

// The caller must hold the store lock, because reading a version 0 file also rewrites it. A file
// that does not exist gives an empty list and no error.
Result<FolderList> read_folders() {
  auto path = detail::config_file(file_name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto read = detail::read_store_document(*path, {"folders"});
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return FolderList{};
  detail::StoreDocument& doc = **read;
  if (doc.unusable) return FolderList{{}, std::move(doc.unusable)};
  const std::uint64_t version = doc.version;
  Node& folders = doc.lists[0];
  // Works on the parsed nodes, so it has to run before decode_list turns them into
  // ConnectionFolder values.
  if (version == 0) migrate_keys_v0_to_v1(folders);

  auto decoded = detail::decode_list<ConnectionFolder>(file_name, "folders", folders);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  FolderList out{std::move(*decoded), std::nullopt};
  if (version == 0) {
    // The original text is kept before the upgraded list replaces it. If the backup fails, the
    // function returns here and the version 0 file stays as it was.
    if (auto kept = detail::keep_backup(*path, doc.text, 0); !kept) return std::unexpected(std::move(kept.error()));
    if (auto written = write_folders(out.folders); !written) return std::unexpected(std::move(written.error()));
  }
  return out;
}

// Stops a save or delete from replacing an unusable document with a list that merely looks empty.
Result<std::vector<ConnectionFolder>> read_folders_for_change() {
  auto list = read_folders();
  if (!list) return std::unexpected(std::move(list.error()));
  if (list->unusable) {
    return std::unexpected(AppError::InvalidParameter{fmt::format("Refusing to write: {}", *list->unusable)});
  }
  return std::move(list->folders);
}

}  // namespace

Result<std::vector<ConnectionFolder>> load_folders() {
  auto guard = detail::lock_store_file(file_name);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto list = read_folders();
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->folders);
}

// Takes no lock of its own; the callers here already hold it.
Result<void> write_folders(const std::vector<ConnectionFolder>& folders) {
  auto path = detail::config_file(file_name);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string out;
  codec::JsonWriter w(out, codec::Style::Indented);
  // The count must match the number of keys written below.
  w.begin_map(2);
  w.key("version");
  w.uint(current_version);
  w.key("folders");
  codec::codec_write(w, folders);
  w.end_map();
  return detail::write_atomic(*path, out);
}

Result<void> save_folder(ConnectionFolder folder) {
  auto guard = detail::lock_store_file(file_name);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto folders = read_folders_for_change();
  if (!folders) return std::unexpected(std::move(folders.error()));
  detail::upsert_by_id(*folders, std::move(folder));
  return write_folders(*folders);
}

// The two locks are taken one after the other, never together: the inner block releases the folder
// lock first. If the connections part fails, the folder is already gone, and calling again with
// the same id still clears the references, since erasing an absent folder is harmless.
Result<void> delete_folder(std::string_view id) {
  {
    auto guard = detail::lock_store_file(file_name);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto folders = read_folders_for_change();
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::erase_if(*folders, [&](const ConnectionFolder& f) { return f.id == id; });
    if (auto written = write_folders(*folders); !written) return written;
  }
  auto guard = detail::lock_connections();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto lists = load_connections_file();
  if (!lists) return std::unexpected(std::move(lists.error()));
  bool changed = false;
  for (auto& c : lists->connections) {
    if (c.folderId && *c.folderId == id) {
      c.folderId.reset();
      changed = true;
    }
  }
  // With no connection in the folder, the connections file is not rewritten.
  if (!changed) return {};
  return detail::write_lists(*lists);
}

}  // namespace vellumdock::db::storage
