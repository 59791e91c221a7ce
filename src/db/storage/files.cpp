/*
 * Locks, reads and replaces the store's files, and turns their JSON into nodes that can be edited
 * by key. A change takes lock_store_file first, reads the whole text, parses it into one node per
 * list, and ends in write_atomic, which swaps in a complete new file. Reads and writes do not take
 * the lock themselves, so the caller must hold it across the whole sequence. Symbolic links are
 * resolved in one place, write_target, which both the writer and the clean-up of temporary files
 * use.
 */
#include "db/storage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/storage.hpp"
#include "logging.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::storage::detail {
namespace {

using types::AppError;
using types::IoError;

const logging::Logger log("vellumdock_lib::db::storage");

std::unexpected<AppError> io_failure(int err) { return std::unexpected(AppError(IoError::from_errno(err))); }

// write() may accept only part of the bytes: if 4 of 10 go out, the loop continues with the other
// 6. An interrupted call is repeated. On false, errno still holds the reason for the caller to
// read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Best effort: it runs after the rename, when the new file is already in place, so a failure here
// is not reported.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<fs::path> config_file(std::string_view name) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fs::path(std::string(name));
}

namespace {

std::mutex& local_lock(std::string_view name) {
  // The same mutex as connections_lock(), so code that locks it directly and code that comes
  // through lock_store_file exclude each other.
  if (name == "connections.json") return connections_lock();
  static std::mutex table_mutex;
  static std::map<std::string, std::mutex, std::less<>> table;
  // Guards the table only and is released on return; the caller then locks the mutex it was given
  // without holding up lookups of other names.
  std::lock_guard guard(table_mutex);
  auto it = table.find(name);
  if (it == table.end()) it = table.try_emplace(std::string(name)).first;
  return it->second;  // nodes of a std::map never move
}

}  // namespace

Result<StoreLock> lock_store_file(std::string_view name) {
  // The mutex comes first, so threads of this process queue here and one at a time goes for the
  // lock file. An early return below releases it with `held`. On destruction `shared` goes before
  // `local`, the reverse of the order of taking.
  StoreLock held{std::unique_lock<std::mutex>(local_lock(name)), {}};
  auto path = config_file(name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto taken = file_lock::FileLock::acquire(file_lock::lock_file_for(*path));
  if (!taken) return std::unexpected(std::move(taken.error()));
  held.shared = std::move(*taken);
  return held;
}

Result<StoreLock> lock_connections() { return lock_store_file("connections.json"); }

Result<fs::path> write_target(const fs::path& path) {
  fs::path current = path;
  // Follows up to 40 links: the first round looks at `path` itself and the round with hops at 40
  // at the end of the 40th link. If that is a link too, the loop runs out and the answer is ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    // A path that does not exist is also an answer, so a new file can be created there or at the
    // end of a dangling link.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some file systems report size 0 for a link, hence the fallback to PATH_MAX. readlink adds no
    // terminator, so the length comes from `n`.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return io_failure(errno);
    fs::path next(std::string(buf.data(), static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return io_failure(ELOOP);
}

namespace {

// ".<name>.tmp-XXXXXX" and ".<name>.v<N>.bak.tmp-XXXXXX".
bool is_stray_copy_of(std::string_view entry, std::string_view name) {
  // For "connections.json" this accepts ".connections.json.tmp-a1B2c3" and
  // ".connections.json.v2.bak.tmp-a1B2c3". It rejects ".connections.json.lock", and also the
  // finished backup "connections.json.v2.bak", which has no leading dot.
  const std::string head = "." + std::string(name) + ".";
  if (!entry.starts_with(head)) return false;
  std::string_view rest = entry.substr(head.size());
  if (rest.starts_with("tmp-")) return true;
  if (!rest.starts_with("v")) return false;
  rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 0 && rest.substr(digits).starts_with(".bak.tmp-");
}

std::size_t remove_stray_in(const fs::path& dir, std::string_view name, bool dry_run) {
  std::size_t removed = 0;
  std::error_code ec;
  // Uses the error-code forms, so an unreadable directory ends the scan with the count so far and
  // does not throw.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_stray_copy_of(it->path().filename().native(), name)) continue;
    struct stat st {};
    // lstat does not follow links, so a link or directory that happens to have a matching name is
    // left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (dry_run || ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_stray_copies(const fs::path& path, bool dry_run) {
  std::size_t removed = remove_stray_in(path.parent_path(), path.filename().native(), dry_run);
  // write_atomic puts its temporary file beside the link's target, under the target's name, while
  // backups are written beside the link itself. Both directories therefore need a scan when `path`
  // is a link.
  if (auto target = write_target(path); target && *target != path) {
    removed += remove_stray_in(target->parent_path(), target->filename().native(), dry_run);
  }
  return removed;
}

Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto opened = file_lock::open_regular_file(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  std::string text;
  // The size is only a hint for the allocation; the loop reads until end of file, whatever the
  // size was.
  if (::fstat(fd, &st) == 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return io_failure(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may be split between two reads of the buffer.
  if (!text::valid_utf8(text)) {
    return std::unexpected(AppError(IoError::other("stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(std::move(text));
}

Result<void> write_atomic(const fs::path& named, std::string_view bytes) {
  auto target = write_target(named);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path& path = *target;
  const fs::path dir = path.parent_path();
  // In the target's own directory, because rename() cannot move a file across file systems.
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp fills in the X characters in place, so it needs a writable, null-terminated buffer;
  // the same buffer then names the file for the rename or the unlink.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return io_failure(errno);
  // Takes the error number by value, before close() and unlink() can change errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(name.data());
    return io_failure(err);
  };
  if (!write_all(fd, bytes)) return fail(errno);
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(name.data(), path.c_str()) != 0) return fail(errno);
  ::close(fd);  // flushed already; the new file is in place
  sync_directory(dir);
  return {};
}

Result<void> keep_backup(const fs::path& path, std::string_view bytes, std::uint64_t version) {
  // "connections.json" at version 2 gives "connections.json.v2.bak"; a later backup of the same
  // version replaces it.
  fs::path backup = path;
  backup += fmt::format(".v{}.bak", version);
  return write_atomic(backup, bytes);
}

Result<std::optional<StoreDocument>> read_store_document(const fs::path& path,
                                                        std::initializer_list<std::string_view> members) {
  auto text = read_if_present(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<StoreDocument>{};
  auto doc = parse_store_document(path, std::move(**text), members);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<StoreDocument>(std::move(*doc));
}

Result<StoreDocument> parse_store_document(const fs::path& path, std::string text,
                                           std::initializer_list<std::string_view> members) {
  StoreDocument out;
  out.text = std::move(text);
  auto doc = parse_document(out.text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Every list starts as an empty array, so a member that the document lacks decodes as no
  // records. `members` must not be empty, as a bare array goes into the first list.
  out.lists.assign(members.size(), empty_array());
  if (is_array(*doc)) {
    out.lists.front() = std::move(*doc);
    return out;
  }
  std::string why;
  auto version = layout_version(*doc, why);
  if (!version) {
    log.warn("store file has no usable layout; reading it as empty",
             {{"file", path.filename().string()}, {"reason", why}});
    out.unusable = fmt::format("\"{}\" is left unchanged because {}", path.filename().string(), why);
    // No lists remain, so callers have to check `unusable` before they index into them.
    out.lists.clear();
    return out;
  }
  out.version = *version;
  std::size_t i = 0;
  for (auto member : members) {
    if (auto m = take_member(*doc, member)) out.lists[i] = std::move(*m);
    ++i;
  }
  return out;
}

Result<Node> parse_document(std::string_view text) {
  auto parsed = codec::parse_json(text);
  if (!parsed) return std::unexpected(AppError::InvalidParameter{parsed.error().message()});
  return std::move(*parsed);
}

std::optional<std::uint64_t> layout_version(const Node& doc, std::string& why) {
  if (!is_map(doc)) {
    why = "the document is neither an object nor an array";
    return std::nullopt;
  }
  const Node* version = find_member(doc, "version");
  if (!version) {
    why = "it has no \"version\"";
    return std::nullopt;
  }
  if (version->type() != Node::Type::Uint) {
    why = "its \"version\" is not a non-negative integer";
    return std::nullopt;
  }
  return version->as<std::uint64_t>();
}

Node* find_member(Node& map, std::string_view key) {
  if (!is_map(map)) return nullptr;
  auto& entries = std::get<Node::Map>(map.value);
  // Searched from the back so that the last duplicate wins: {"id": "a", "id": "b"} gives "b". The
  // pointer holds only until entries are added to or removed from the map.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key.type() == Node::Type::String && it->key.as<std::string>() == key) return &it->value;
  }
  return nullptr;
}

const Node* find_member(const Node& map, std::string_view key) {
  return find_member(const_cast<Node&>(map), key);
}

std::optional<Node> take_member(Node& map, std::string_view key) {
  if (!is_map(map)) return std::nullopt;
  auto& entries = std::get<Node::Map>(map.value);
  std::optional<Node> last;
  std::erase_if(entries, [&](codec::Entry& e) {
    if (e.key.type() != Node::Type::String || e.key.as<std::string>() != key) return false;
    // Each match overwrites the one before and entries are visited front to back, so the last
    // occurrence is what remains.
    last = std::move(e.value);
    return true;
  });
  return last;
}

void set_member(Node& map, std::string_view key, Node value) {
  // Clears every earlier occurrence, so the key ends up once, at the end of the map. `map` must be
  // a map: for another type std::get throws.
  take_member(map, key);
  std::get<Node::Map>(map.value).push_back(codec::Entry{string_node(key), std::move(value)});
}

// Gives `connections[2] (id "a")`, or just `connections[2]` when the element has no string id; the
// index counts from zero.
std::string element_label(std::string_view list, std::size_t index, const Node& element) {
  if (const Node* id = find_member(element, "id"); id && id->type() == Node::Type::String) {
    return fmt::format("{}[{}] (id \"{}\")", list, index, id->as<std::string>());
  }
  return fmt::format("{}[{}]", list, index);
}

AppError undecodable(std::string_view file, std::string_view what, std::string_view problem) {
  return AppError::InvalidParameter{
      fmt::format("\"{}\": {} {}; the file was left unchanged", file, what, problem)};
}

Node string_node(std::string_view text) { return Node{std::string(text)}; }
Node empty_array() { return Node{Node::Array{}}; }
bool is_map(const Node& node) { return node.type() == Node::Type::Map; }
bool is_array(const Node& node) { return node.type() == Node::Type::Array; }

}  // namespace vellumdock::db::storage::detail
