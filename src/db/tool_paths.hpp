#pragma once
// Where the outside command-line tools are: the user's path override per tool, else a search;
// their versions; and the settings kept in "tool-paths.json".
//
//   auto paths = std::make_shared<ToolPaths>(ToolPaths::load());   // start-up; never fails
//   std::optional<std::string> docker = paths->resolve_tool(Tool::Docker);
//   paths->set_override(Tool::Op, "/opt/op/bin/op");                 // written before it returns
//
//   // A tool without an override (the vault providers): the same search, no extra paths.
//   auto op = tool_paths::resolve_binary("op", {}, paths->use_login_shell());
//
// The search (`resolve_binary`), first hit wins:
//   1. `which NAME`, run with the program's own PATH; its trimmed standard output when it exits 0
//      and prints something (taken as is, not checked on disk);
//   2. each fixed directory joined with NAME ("/usr/local/bin", then "/opt/homebrew/bin"; tests
//      pass their own), when the file system can report on that path (links followed);
//   3. each extra path (full paths of the executable), the same test;
//   4. only with the login-shell flag and only for the five tool names: `/bin/sh -lc "which NAME"`,
//      whose last non-empty output line is taken when it is an absolute path (start-up files
//      that print a greeting do not become part of the path).
// A NAME that is empty, starts with "-" or ".", or holds anything but ASCII letters, digits and
// "._+-" finds nothing.
//
// Blocking: resolve_binary, check_cli_version, detect_all_tools and ToolPaths::resolve_tool run
// child processes and wait for them (each killed after child_process::default_deadline, which
// counts as not found or no version): callers on the runtime go through runtime::run_blocking.
// ToolPaths holds one mutex: briefly while copying; set_override and set_use_login_shell hold
// it across the change and the file write, so writes are serialised. resolve_tool releases it
// before the search. Child processes never fail these functions: a tool that cannot be started
// or fails counts as not found or as no version.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/types/error.hpp"
#include "db/types/tools.hpp"

namespace vellumdock::db::tool_paths {

using types::Result;
using types::tools::Tool;
using types::tools::ToolsInfo;
using types::tools::ToolStatus;

// "/usr/local/bin", "/opt/homebrew/bin".
std::span<const std::filesystem::path> default_fixed_dirs();

// $HOME when it is set and not empty.
std::optional<std::filesystem::path> home_dir();

// The persisted settings. Override keys that name no tool are kept and written back, never used.
struct ToolPathsData {
  std::map<std::string, std::string> overrides;
  bool use_login_shell = true;
};

// "tool-paths.json": {"overrides": {name: path}, "use_login_shell": bool}; either member may be
// absent, others are ignored. None when the value does not read as that record (a path that is
// not a string, "overrides" not an object, a flag that is not a boolean, null members).
std::optional<ToolPathsData> tool_paths_from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json tool_paths_to_json(const ToolPathsData& data);

std::optional<std::string> resolve_binary(std::string_view name, std::span<const std::filesystem::path> extra_paths,
                                          bool use_login_shell,
                                          std::span<const std::filesystem::path> fixed_dirs = default_fixed_dirs());

// Runs PATH --version (PATH searched when it holds no "/"): none when it cannot be started, exits
// non-zero, is killed at the deadline or writes standard output that is not UTF-8; else
// version_from_output of its standard output (standard error is not read).
std::optional<std::string> check_cli_version(const std::string& path);

// The version in a tool's "--version" output: the trimmed text cut at spaces, tabs, line feeds,
// "/" and "v"; the first trimmed piece that starts with an ASCII digit and holds a "." ("1.2.3,"
// keeps its comma); else the first line of the trimmed text ("" for empty output).
std::string version_from_output(std::string_view output);

// One status per tool in Tool order: an override is reported available with the probe of its
// path (not checked on disk); otherwise the search decides and the found path is not reported.
ToolsInfo detect_all_tools(bool use_login_shell, const std::map<std::string, std::string>& overrides,
                           std::span<const std::filesystem::path> fixed_dirs = default_fixed_dirs(),
                           const std::optional<std::filesystem::path>& home = home_dir());

// The managed state: the settings behind one mutex, and the fixed directories of its searches.
class ToolPaths {
 public:
  // Reads "tool-paths.json"; a missing, unreadable or undecodable file gives the defaults (no
  // overrides, login shell on). Never fails and logs nothing.
  static ToolPaths load(std::vector<std::filesystem::path> fixed_dirs = {default_fixed_dirs().begin(),
                                                                          default_fixed_dirs().end()});

  ToolPaths(ToolPathsData data, std::vector<std::filesystem::path> fixed_dirs);
  ToolPaths(ToolPaths&& other) noexcept;
  ToolPaths& operator=(ToolPaths&&) = delete;

  // The stored entry exactly as stored (not trimmed, not checked on disk).
  std::optional<std::string> get_override(Tool tool) const;
  bool use_login_shell() const;
  ToolPathsData snapshot() const;
  const std::vector<std::filesystem::path>& fixed_dirs() const { return fixed_dirs_; }

  // Set or remove (none) the tool's override, then write the file. A failed write is the store's
  // error (Io, or InvalidParameter when the data directory cannot be made); the change stays in
  // force in memory either way.
  Result<void> set_override(Tool tool, std::optional<std::string> path);
  Result<void> set_use_login_shell(bool value);

  // The override unchanged when there is one, else resolve_binary with the tool's extra paths,
  // the stored flag and these fixed directories. Blocks (see above).
  std::optional<std::string> resolve_tool(Tool tool) const;

 private:
  Result<void> persist(const ToolPathsData& data) const;  // the caller holds mutex_

  mutable std::mutex mutex_;
  ToolPathsData data_;
  std::vector<std::filesystem::path> fixed_dirs_;
};

}  // namespace vellumdock::db::tool_paths
