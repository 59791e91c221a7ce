#pragma once
// File plumbing shared by the store's files: whole-file reads, atomic whole-file writes,
// parsing into codec nodes and the small node edits the layout upgrades need.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/error.hpp"
#include "file_lock.hpp"

namespace vellumdock::db::storage::detail {

namespace fs = std::filesystem;
using types::Result;
using codec::Node;

// `name` inside the data directory (created when missing).
Result<fs::path> config_file(std::string_view name);

// Held across every read-modify-write of one store file: the process's mutex for that name, then
// the lock file ".<name>.lock" in the data directory, which other processes honour. Io when the
// lock file cannot be opened or locked.
struct StoreLock {
  std::unique_lock<std::mutex> local;
  file_lock::FileLock shared;
};
Result<StoreLock> lock_store_file(std::string_view name);
// lock_store_file("connections.json"): its mutex is connections_lock().
Result<StoreLock> lock_connections();

// Where a write of `path` lands: the path itself, or the end of its chain of symbolic links
// (ELOOP after 40), so that a link kept elsewhere stays a link.
Result<fs::path> write_target(const fs::path& path);

// Removes the temporary copies that a killed writer of the data-directory file `name` left
// beside it (and beside its link target): ".<name>.tmp-*" and ".<name>.v<N>.bak.tmp-*". The
// caller holds lock_store_file(name). Answers how many went (with `dry_run`, how many there are,
// none removed; no lock needed).
std::size_t remove_stray_copies(const fs::path& path, bool dry_run = false);

// The whole file as UTF-8 text; none when its metadata cannot be read (a missing file). What is
// not a regular file (a FIFO, socket or device in its place) is Io, without blocking.
Result<std::optional<std::string>> read_if_present(const fs::path& path);

// Replaces the file with `bytes` as a whole: a temporary file (0600) with a unique name in the
// same directory, flushed to disk, then renamed over the target and the directory flushed. A
// symbolic link is written through (write_target): the link stays. A failure leaves the old file
// as it was.
Result<void> write_atomic(const fs::path& path, std::string_view bytes);

// Keeps the bytes of a file that an upgrade is about to rewrite beside it, as
// "<name>.v<version>.bak".
Result<void> keep_backup(const fs::path& path, std::string_view bytes, std::uint64_t version);

// A store document ("connections.json", "folders.json") as read: a bare top-level array is
// version 0 and gives the first list; an object gives the lists of `members` (a missing member
// is an empty array). A document without a usable "version" has `unusable` set and no lists.
struct StoreDocument {
  std::string text;
  std::uint64_t version = 0;
  std::vector<Node> lists;  // one per member
  std::optional<std::string> unusable;
};
// None when the file is missing.
Result<std::optional<StoreDocument>> read_store_document(const fs::path& path,
                                                        std::initializer_list<std::string_view> members);
// The same for text already read from `path` (named in the messages).
Result<StoreDocument> parse_store_document(const fs::path& path, std::string text,
                                           std::initializer_list<std::string_view> members);

// One JSON value; a syntax error is InvalidParameter with the parser's message.
Result<Node> parse_document(std::string_view text);

// The layout version of a store document: its "version" member written as a non-negative
// integer. None when the value is not an object or the member is missing, negative, written
// with a fraction or exponent, or not a number; `why` then says which.
std::optional<std::uint64_t> layout_version(const Node& doc, std::string& why);

// Map member access by key (the last occurrence counts, as in a document).
Node* find_member(Node& map, std::string_view key);
const Node* find_member(const Node& map, std::string_view key);
// Removes every occurrence; answers the value of the last one removed.
std::optional<Node> take_member(Node& map, std::string_view key);
void set_member(Node& map, std::string_view key, Node value);

// A list of records, read as a document: a member given twice keeps its last occurrence.
// Anything that does not decode fails the whole read (InvalidParameter naming the file, the
// element and the problem): the store never rebuilds a file from a partial list.
std::string element_label(std::string_view list, std::size_t index, const Node& element);
types::AppError undecodable(std::string_view file, std::string_view what, std::string_view problem);

template <class T>
Result<std::vector<T>> decode_list(std::string_view file, std::string_view list, const Node& value) {
  if (value.type() != Node::Type::Array) {
    return std::unexpected(undecodable(file, list, "is not an array"));
  }
  const auto& items = value.as<Node::Array>();
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto decoded = codec::read<T>(items[i], codec::Mode::Document);
    if (!decoded) {
      return std::unexpected(undecodable(file, element_label(list, i, items[i]),
                                         "does not decode: " + decoded.error().message()));
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Replaces the first item with the same id in place, else appends.
template <class T>
void upsert_by_id(std::vector<T>& items, T item) {
  for (auto& existing : items) {
    if (existing.id == item.id) {
      existing = std::move(item);
      return;
    }
  }
  items.push_back(std::move(item));
}

Node string_node(std::string_view text);
Node empty_array();
bool is_map(const Node& node);
bool is_array(const Node& node);

}  // namespace vellumdock::db::storage::detail
