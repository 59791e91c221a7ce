/*
 * Finds external command-line tools, asks them for their versions, and keeps the user's path
 * choices in a JSON state file. An override wins outright; otherwise the search tries which, the
 * fixed directories, the tool's extra paths and, if allowed, a login shell, stopping at the first
 * hit. ToolPaths guards the choices with a mutex, and its setters save the whole set before
 * releasing it. Its lookup copies what it needs under the lock and searches after letting go.
 * detect_all_tools uses only its arguments, so its caller supplies the settings.
 */
#include "db/tool_paths.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "db/child_process.hpp"
#include "db/storage/state_files.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::tool_paths {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The name ends up as an argument to which, inside a shell command line and behind a directory. A
// leading '-' could be read as an option, a slash could leave the directory, and spaces or shell
// signs would change the command. "pg_dump" passes; "../x" and "a b" do not.
bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_tool_name(std::string_view name) { return codec::parse_spelling<Tool>(name).has_value(); }

// Tests that something exists at the path, following symbolic links; it does not look at execute
// permission.
bool reports(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The trimmed standard output of a child that exited 0, when not empty.
std::optional<std::string> answer_of(const std::vector<std::string>& argv) {
  auto run = child_process::run(argv, {.search_path = true});
  if (!run || !run->succeeded()) return std::nullopt;
  const std::string text = text::lossy_utf8(run->out);
  const std::string_view trimmed = text::trim_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The login shell's answer: its last non-empty line, when that is an absolute path.
std::optional<std::string> login_shell_answer(std::string_view name) {
  // The name is pasted in unquoted, so it must have passed the checks in resolve_binary first.
  auto run = child_process::run({"/bin/sh", "-lc", "which " + std::string(name)});
  if (!run || !run->succeeded()) return std::nullopt;
  const std::string text = text::lossy_utf8(run->out);
  std::string_view rest = text;
  std::string_view last;
  // Profile scripts run by a login shell may print text of their own, so only the last line
  // counts: "Welcome", then "/opt/bin/psql", gives the path. A final newline leaves rest empty and
  // ends the loop.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim_space(rest.substr(0, end));
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Drops answers that are not absolute paths, such as a message printed in place of one.
  if (!last.starts_with('/')) return std::nullopt;
  return std::string(last);
}

}  // namespace

std::span<const fs::path> default_fixed_dirs() {
  // Static, because the returned span refers to the array after the function has ended.
  static const std::array<fs::path, 2> dirs{fs::path("/usr/local/bin"), fs::path("/opt/homebrew/bin")};
  return dirs;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise paths built on it would turn out relative.
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

// All or nothing: a member of the wrong type rejects the whole value, so half-read settings are
// never used. Missing members keep their defaults and unknown ones are ignored.
std::optional<ToolPathsData> tool_paths_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ToolPathsData data;
  if (auto it = value.find("overrides"); it != value.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [key, path] : it->items()) {
      if (!path.is_string()) return std::nullopt;
      data.overrides[key] = path.get<std::string>();
    }
  }
  if (auto it = value.find("use_login_shell"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    data.use_login_shell = it->get<bool>();
  }
  return data;
}

// The member names must stay the same as those tool_paths_from_json looks up, or saved settings
// would not be read back.
Json tool_paths_to_json(const ToolPathsData& data) {
  Json overrides = Json::object();
  for (const auto& [key, path] : data.overrides) overrides[key] = path;
  Json out = Json::object();
  out["overrides"] = std::move(overrides);
  out["use_login_shell"] = data.use_login_shell;
  return out;
}

std::optional<std::string> resolve_binary(std::string_view name, std::span<const fs::path> extra_paths,
                                          bool use_login_shell, std::span<const fs::path> fixed_dirs) {
  if (!plain_name(name)) return std::nullopt;
  if (auto found = answer_of({"which", std::string(name)})) return found;
  for (const auto& dir : fixed_dirs) {
    if (const fs::path candidate = dir / name; reports(candidate)) return candidate.string();
  }
  // These are full paths to a candidate file, unlike fixed_dirs, to which the name is appended.
  for (const auto& path : extra_paths) {
    if (reports(path)) return path.string();
  }
  // The login shell comes last and is asked only about names that spell a known Tool.
  if (use_login_shell && is_tool_name(name)) return login_shell_answer(name);
  return std::nullopt;
}

// Returns the first piece that starts with a digit and contains a dot. "demo/v1.4 beta" is cut at
// the slash, the 'v' and the space into "demo", an empty piece and "1.4", which is the answer.
std::string version_from_output(std::string_view output) {
  const std::string_view trimmed = text::trim_space(output);
  std::size_t start = 0;
  // Runs one step past the last character, so that the final piece is examined too.
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    const bool cut = i == trimmed.size() || trimmed[i] == ' ' || trimmed[i] == '\t' || trimmed[i] == '\n' ||
                     trimmed[i] == '/' || trimmed[i] == 'v';
    if (!cut) continue;
    const std::string_view piece = text::trim_space(trimmed.substr(start, i - start));
    if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9' && piece.find('.') != std::string_view::npos) {
      return std::string(piece);
    }
    start = i + 1;
  }
  // With no such piece, the first line is returned instead; blank output gives an empty string.
  std::string_view line = trimmed.substr(0, trimmed.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> check_cli_version(const std::string& path) {
  auto run = child_process::run({path, "--version"}, {.search_path = true});
  if (!run || !run->succeeded() || !text::valid_utf8(run->out)) return std::nullopt;
  return version_from_output(run->out);
}

// A tool with an override is listed as available without a search, even if asking for its version
// then fails. In that case the version is simply left empty.
ToolsInfo detect_all_tools(bool use_login_shell, const std::map<std::string, std::string>& overrides,
                           std::span<const fs::path> fixed_dirs, const std::optional<fs::path>& home) {
  ToolsInfo info;
  info.use_login_shell = use_login_shell;
  for (Tool tool : types::tools::all_tools) {
    ToolStatus status;
    status.tool = tool;
    const std::string name(types::tools::tool_name(tool));
    if (auto it = overrides.find(name); it != overrides.end()) {
      status.available = true;
      status.path_override = text::lossy_utf8(it->second);
      // Runs the path as stored; the lossy conversion above is only for the reported text.
      status.version = check_cli_version(it->second);
    } else if (auto found = resolve_binary(name, types::tools::extra_paths(tool, home), use_login_shell, fixed_dirs)) {
      status.available = true;
      status.version = check_cli_version(*found);
    }
    info.tools.push_back(std::move(status));
  }
  return info;
}

// ── ToolPaths ───────────────────────────────────────────────────────────────────────────────

ToolPaths ToolPaths::load(std::vector<fs::path> fixed_dirs) {
  // Stays at the defaults when the file is missing, unreadable or of the wrong shape, so loading
  // never fails.
  ToolPathsData data;
  if (auto read = storage::load_json(storage::StoreKey::ToolPaths); read && *read) {
    if (auto decoded = tool_paths_from_json(**read)) data = std::move(*decoded);
  }
  return ToolPaths(std::move(data), std::move(fixed_dirs));
}

ToolPaths::ToolPaths(ToolPathsData data, std::vector<fs::path> fixed_dirs)
    : data_(std::move(data)), fixed_dirs_(std::move(fixed_dirs)) {}

// A mutex cannot be moved, so the new object gets its own. The members are assigned in the body
// because the other object's lock must be held before they are read.
ToolPaths::ToolPaths(ToolPaths&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  data_ = std::move(other.data_);
  fixed_dirs_ = std::move(other.fixed_dirs_);
}

std::optional<std::string> ToolPaths::get_override(Tool tool) const {
  std::lock_guard lock(mutex_);
  if (auto it = data_.overrides.find(std::string(types::tools::tool_name(tool))); it != data_.overrides.end()) {
    return it->second;
  }
  return std::nullopt;
}

bool ToolPaths::use_login_shell() const {
  std::lock_guard lock(mutex_);
  return data_.use_login_shell;
}

ToolPathsData ToolPaths::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// No path clears the override, and clearing one that is not set is harmless. The lock is held
// through the save, so files are written in the order of the changes. The change stays in memory
// even when the save returns an error.
Result<void> ToolPaths::set_override(Tool tool, std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  const std::string key(types::tools::tool_name(tool));
  if (path) {
    data_.overrides[key] = std::move(*path);
  } else {
    data_.overrides.erase(key);
  }
  return persist(data_);
}

Result<void> ToolPaths::set_use_login_shell(bool value) {
  std::lock_guard lock(mutex_);
  data_.use_login_shell = value;
  return persist(data_);
}

std::optional<std::string> ToolPaths::resolve_tool(Tool tool) const {
  bool login_shell = true;
  {
    // Held only for this block: the search below starts child processes, and other callers should
    // not wait for them. fixed_dirs_ is read without the lock because no setter changes it.
    std::lock_guard lock(mutex_);
    if (auto it = data_.overrides.find(std::string(types::tools::tool_name(tool))); it != data_.overrides.end()) {
      return it->second;
    }
    login_shell = data_.use_login_shell;
  }
  return resolve_binary(types::tools::tool_name(tool), types::tools::extra_paths(tool, home_dir()), login_shell,
                        fixed_dirs_);
}

// Does not lock; both setters call it while holding mutex_.
Result<void> ToolPaths::persist(const ToolPathsData& data) const {
  return storage::save_json(storage::StoreKey::ToolPaths, tool_paths_to_json(data));
}

}  // namespace vellumdock::db::tool_paths
