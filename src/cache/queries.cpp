/*
 * Keeps a tab's results as separate entry files found through an index that maps the interface's
 * keys to file names. Both public operations check the ids, take the tab's hold and then run a
 * blocking function on the pool, and the hold lasts until that function has finished. A put writes
 * the entry file first and the index last, so a new entry becomes visible only with the new index.
 * A damaged cache file leads to a miss rather than an error on load.
 */
#include "cache/queries.hpp"

#include <algorithm>
#include <system_error>

#include "cache/pool.hpp"

namespace vellumdock::cache {

namespace fs = std::filesystem;
using queries::IndexEntry;
using queries::TabCacheEntry;
using queries::TabIndex;
namespace codec = vellumdock::codec;

namespace queries {

bool is_entry_file_name(std::string_view name) {
  constexpr std::string_view head = "e_", tail = ".bin";
  // The length test demands at least one digit: "e_.bin" has 6 characters, as many as head and
  // tail together, and is refused, while "e_7.bin" passes.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return false;
  }
  const auto digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<TabIndex> decode_index(std::string_view bytes) {
  auto index = codec::from_msgpack<TabIndex>(bytes);
  if (!index || index->version != index_version) return std::nullopt;
  // The names are joined to the tab directory: anything else could reach outside it.
  for (const auto& e : index->entries) {
    // One bad name rejects the index as a whole, and read_index_or_wipe then removes the
    // directory.
    if (!is_entry_file_name(e.file)) return std::nullopt;
  }
  return std::move(*index);
}

std::vector<std::string> evict_lru(std::vector<IndexEntry>& entries) {
  std::vector<std::string> removed;
  // At or below the limit the list keeps its order and is not sorted.
  if (entries.size() <= max_entries) return removed;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.stored_at < b.stored_at; });
  // With 51 entries the excess is 1 and the one with the smallest stored_at goes; among equal
  // values the one earlier in the list goes first. Loads do not update stored_at, so reading an
  // entry does not protect it.
  const auto excess = static_cast<std::ptrdiff_t>(entries.size() - max_entries);
  for (auto it = entries.begin(); it != entries.begin() + excess; ++it) {
    removed.push_back(std::move(it->file));
  }
  entries.erase(entries.begin(), entries.begin() + excess);
  return removed;
}

}  // namespace queries

std::optional<TabIndex> read_index_or_wipe(const fs::path& tab_dir) {
  auto bytes = file::read_all(tab_dir / queries::index_file);
  if (!bytes) return std::nullopt;
  if (auto index = queries::decode_index(*bytes)) return index;
  // Without a usable index nothing tells which key an entry file belongs to, so the files go too.
  // This deletes the directory, so the caller must hold the tab's locks.
  file::remove_tree(tab_dir);
  return std::nullopt;
}

namespace {

// The pointer refers into the vector and is valid only until entries are added, sorted or erased.
IndexEntry* find_key(TabIndex& index, std::string_view key) {
  auto it = std::find_if(index.entries.begin(), index.entries.end(),
                         [&](const IndexEntry& e) { return e.key == key; });
  return it == index.entries.end() ? nullptr : &*it;
}

Result<void> put_locked(const fs::path& tab_dir, const std::string& key, const TabCacheEntry& entry) {
  if (auto made = file::create_dirs(tab_dir); !made) return made;
  file::remove_temporaries(tab_dir);  // of a killed put: no writer of this tab runs now
  auto index = read_index_or_wipe(tab_dir);
  if (!index) {
    // A new index counts from 0, so the first file is "e_0.bin" and replaces any file left under
    // that name.
    index.emplace();
    if (auto made = file::create_dirs(tab_dir); !made) return made;  // the wipe removed it
  }

  IndexEntry* existing = find_key(*index, key);
  std::string file_name;
  if (existing) {
    // A known key keeps its file, whose content is replaced as a whole.
    file_name = existing->file;
  } else {
    file_name = "e_" + std::to_string(index->next_id) + ".bin";
    // The counter is saved with the index. If a later step fails, the next new key gets the same
    // number and overwrites the unused file.
    ++index->next_id;
  }

  // A failure here returns before the index on disk changes, so it does not name a file that was
  // not written.
  if (auto written = file::write_atomic(tab_dir / file_name, codec::to_msgpack(entry)); !written) {
    return written;
  }
  if (existing) {
    existing->stored_at = entry.stored_at;
  } else {
    index->entries.push_back(IndexEntry{key, std::move(file_name), entry.stored_at});
  }

  // The entry just stored can itself be evicted, when its stored_at is the smallest of 51; the put
  // still succeeds. If the process stops before the index is written, the old index names a
  // missing file, which a load treats as a miss.
  for (const auto& evicted : queries::evict_lru(index->entries)) {
    std::error_code ignored;
    // A file that cannot be deleted is harmless to lookups, because the new index no longer names
    // it.
    fs::remove(tab_dir / evicted, ignored);
  }
  return file::write_atomic(tab_dir / queries::index_file, codec::to_msgpack(*index));
}

std::optional<TabCacheEntry> load_locked(const fs::path& tab_dir, const std::string& key) {
  file::remove_temporaries(tab_dir);  // as in a put
  auto index = read_index_or_wipe(tab_dir);
  if (!index) return std::nullopt;
  const IndexEntry* hit = find_key(*index, key);
  if (!hit) return std::nullopt;
  // An entry file that is missing or cannot be decoded is a miss; its index entry stays until a
  // put rewrites it or evicts it.
  return read_msgpack<TabCacheEntry>(tab_dir / hit->file);
}

}  // namespace

boost::asio::awaitable<Result<void>> Cache::put_tab_entry(std::string connection_id,
                                                          std::string tab_id, std::string key,
                                                          TabCacheEntry entry) const {
  auto dir = tab_dir(connection_id, tab_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The hold is a local of the coroutine, so the locks are released only after the pool step below
  // has ended.
  auto hold = co_await hold_tab(*dir);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  auto op = detail::on_pool(
      [dir = std::move(*dir), key = std::move(key), entry = std::move(entry)] {
        return put_locked(dir, key, entry);
      });
  co_return co_await std::move(op);
}

// Loads take the tab's locks as well: an index read just before a clear (or a put of another
// process) could otherwise name a file that a later put has reused for another key.
boost::asio::awaitable<Result<std::optional<TabCacheEntry>>> Cache::load_tab_entry(
    std::string connection_id, std::string tab_id, std::string key) const {
  auto dir = tab_dir(connection_id, tab_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto hold = co_await hold_tab(*dir);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  // load_locked gives an optional, not a Result, so a pool that cannot run it yields an empty
  // value: the caller sees a miss, whereas a put reports an error.
  auto op = detail::on_pool(
      [dir = std::move(*dir), key = std::move(key)] { return load_locked(dir, key); });
  co_return co_await std::move(op);
}

}  // namespace vellumdock::cache
