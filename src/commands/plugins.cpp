// The plug-in commands.
#include "commands/plugins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "text/utf8.hpp"

namespace vellumdock::commands::plugins {

namespace {

namespace fs = std::filesystem;

const logging::Logger log("vellumdock_lib::commands::plugins");

fs::path plugins_dir() { return paths::data_dir() / "plugins"; }

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// The path goes through lossy UTF-8 first, so stray bytes in a file name cannot spoil the JSON
// string; control characters come out escaped, which keeps the warning on one line.
std::string quoted(const fs::path& path) {
  std::string out;
  codec::append_json_string(out, path_text(path));
  return out;
}

// Takes the error number as an argument: callers pass errno straight after the failed call, before
// another call can change it.
std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The whole file as UTF-8 text, or the failure's text. Only a regular file is read; it is opened
// without waiting, so a FIFO swapped in after the check cannot block the read either.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_text(errno));
  std::string text;
  std::expected<std::string, std::string> result;
  // The path may name something else by now, so the open descriptor is checked again. From here on
  // no branch returns early, so that the close below is reached on failure too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = std::unexpected(std::string("not a regular file"));
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A read interrupted by a signal is tried again. Zero means end of file and leaves result as
      // it is.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = std::unexpected(os_text(errno));
      break;
    }
    // result starts as a success holding an empty string and only an error replaces it, so both
    // tests ask whether anything has failed so far. An empty file therefore reads as empty text,
    // not as a failure.
    if (result && !text::valid_utf8(text)) result = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (result) result = std::move(text);
  }
  ::close(fd);
  return result;
}

// The reader's message with the place in the text: syntax errors name it themselves; for the
// others it is the end of the document, where the record was found incomplete or wrong.
std::string manifest_error(const codec::DecodeError& error, std::string_view text) {
  if (error.kind == codec::ErrorKind::Syntax) return error.message();
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::size_t at = last == std::string_view::npos ? text.size() : last;
  const std::string_view before = text.substr(0, at);
  const auto line_start = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("{} at line {} column {}", error.message(), line, column);
}

// Reads the manifest first, since it names the main file. Each failure after the first check costs
// one warning and this plug-in only: the caller gets nullopt and goes on with the next directory.
std::optional<DiscoveredPlugin> read_plugin(const fs::path& dir) {
  const fs::path manifest_path = dir / "manifest.json";
  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0) return std::nullopt;  // no manifest: not a plug-in
  auto text = read_text_file(manifest_path);
  if (!text) {
    log.warn(fmt::format("Failed to read plugin manifest at {}: {}", quoted(manifest_path), text.error()));
    return std::nullopt;
  }
  auto manifest = codec::from_json_text<PluginManifest>(*text);
  if (!manifest) {
    log.warn(fmt::format("Invalid plugin manifest at {}: {}", quoted(manifest_path),
                         manifest_error(manifest.error(), *text)));
    return std::nullopt;
  }
  const fs::path main_path = dir / manifest->main;
  auto main = read_text_file(main_path);
  if (!main) {
    log.warn(fmt::format("Failed to read plugin main file {}: {}", quoted(main_path), main.error()));
    return std::nullopt;
  }
  return DiscoveredPlugin{std::move(*manifest), path_text(dir), std::move(*main)};
}

}  // namespace

std::expected<std::string, std::string> ensure_plugins_dir() {
  const fs::path dir = plugins_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories returns false for a directory that already exists, so only ec tells a
  // failure; calling this again is harmless.
  if (ec) return std::unexpected(fmt::format("Failed to create plugins dir: {}", ec.message()));
  return path_text(dir);
}

std::vector<DiscoveredPlugin> discover_plugins() {
  std::vector<DiscoveredPlugin> found;
  const fs::path dir = plugins_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return found;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return found;
  for (;;) {
    const long before = ::telldir(listing);
    // readdir answers null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it first tells the two apart, and the position taken before shows whether a failed
    // call moved on.
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      // An entry the listing cannot give is skipped; a failure that does not move on ends it.
      if (errno != 0 && ::telldir(listing) != before) continue;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // name points into readdir's own entry, which the next call may overwrite; the joined path is
    // a copy that outlasts it.
    const fs::path entry = dir / name;
    std::error_code kind_ec;
    if (!fs::is_directory(entry, kind_ec)) continue;  // links followed; broken links are skipped
    if (auto plugin = read_plugin(entry)) found.push_back(std::move(*plugin));
  }
  ::closedir(listing);
  return found;
}

}  // namespace vellumdock::commands::plugins

namespace vellumdock::commands {

std::vector<app::Command> plugins_commands() {
  using app::sync_command;
  return {
      sync_command("ensure_plugins_dir_cmd", plugins::ensure_plugins_dir),
      sync_command("discover_plugins_cmd", plugins::discover_plugins),
  };
}

}  // namespace vellumdock::commands
