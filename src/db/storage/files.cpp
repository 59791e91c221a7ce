#include "db/storage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

FileStamp stamp_from(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

Result<fs::path> config_file(std::string_view name) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fs::path(std::string(name));
}

Result<std::optional<std::string>> read_if_present(const fs::path& path, FileStamp* stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure(errno);
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return io_failure(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  struct stat after {};
  if (stamp && ::fstat(fd, &after) == 0) *stamp = stamp_from(after);
  ::close(fd);
  if (!text::valid_utf8(text)) {
    return std::unexpected(AppError(IoError::other("stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(std::move(text));
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, FileStamp* stamp) {
  const fs::path dir = path.parent_path();
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return io_failure(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(name.data());
    return io_failure(err);
  };
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(name.data(), path.c_str()) != 0) return fail(errno);
  // Stamped through the descriptor: a file renamed over ours meanwhile has another stamp.
  struct stat st {};
  if (stamp && ::fstat(fd, &st) == 0) *stamp = stamp_from(st);
  ::close(fd);  // flushed already; the new file is in place
  sync_directory(dir);
  return {};
}

Result<void> keep_backup(const fs::path& path, std::string_view bytes, std::uint64_t version) {
  fs::path backup = path;
  backup += fmt::format(".v{}.bak", version);
  return write_atomic(backup, bytes);
}

Result<std::optional<StoreDocument>> read_store_document(const fs::path& path,
                                                        std::initializer_list<std::string_view> members) {
  StoreDocument out;
  auto text = read_if_present(path, &out.stamp);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<StoreDocument>{};
  out.text = std::move(**text);
  auto doc = parse_document(out.text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  out.lists.assign(members.size(), empty_array());
  if (is_array(*doc)) {
    out.lists.front() = std::move(*doc);
    return std::optional<StoreDocument>(std::move(out));
  }
  std::string why;
  auto version = layout_version(*doc, why);
  if (!version) {
    log.warn("store file has no usable layout; reading it as empty",
             {{"file", path.filename().string()}, {"reason", why}});
    out.unusable = fmt::format("\"{}\" is left unchanged because {}", path.filename().string(), why);
    out.lists.clear();
    return std::optional<StoreDocument>(std::move(out));
  }
  out.version = *version;
  std::size_t i = 0;
  for (auto member : members) {
    if (auto m = take_member(*doc, member)) out.lists[i] = std::move(*m);
    ++i;
  }
  return std::optional<StoreDocument>(std::move(out));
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
    last = std::move(e.value);
    return true;
  });
  return last;
}

void set_member(Node& map, std::string_view key, Node value) {
  take_member(map, key);
  std::get<Node::Map>(map.value).push_back(codec::Entry{string_node(key), std::move(value)});
}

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
