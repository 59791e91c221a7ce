#pragma once
// The outside command-line tools and the reports on them that `detect_tools` answers.
//
//   codec::spelling(Tool::Bw) == "bw";   codec::parse_spelling<Tool>("vault")
//   for (Tool t : all_tools) ...         // docker, op, bw, vault, aws
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/codec.hpp"

namespace vellumdock::db::types::tools {

// The lower-case name is the JSON form, the key of a path override and the executable's name.
enum class Tool : std::uint8_t { Docker = 0, Op = 1, Bw = 2, Vault = 3, Aws = 4 };
inline constexpr std::array<std::string_view, 5> tool_spellings{"docker", "op", "bw", "vault", "aws"};
inline constexpr std::array<Tool, 5> all_tools{Tool::Docker, Tool::Op, Tool::Bw, Tool::Vault, Tool::Aws};

constexpr auto codec_shape(std::type_identity<Tool>) { return codec::enumeration<Tool>("Tool", tool_spellings); }

constexpr std::string_view tool_name(Tool tool) { return tool_spellings[static_cast<std::size_t>(tool)]; }

// Full paths of the executable tried after the fixed directories, in order. Only Docker has any:
// the macOS application bundle, then (when `home` is given) the per-user installs under it.
std::vector<std::filesystem::path> extra_paths(Tool tool, const std::optional<std::filesystem::path>& home);

// The report on one tool.
struct ToolStatus {
  Tool tool = Tool::Docker;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> path_override;
};

constexpr auto codec_shape(std::type_identity<ToolStatus>) {
  return codec::record("ToolStatus", codec::field("tool", &ToolStatus::tool),
                       codec::field("available", &ToolStatus::available),
                       codec::field("version", &ToolStatus::version),
                       codec::field("path_override", &ToolStatus::path_override));
}

// The answer of `detect_tools`: one status per tool in `Tool` order, and the login-shell setting.
struct ToolsInfo {
  std::vector<ToolStatus> tools;
  bool use_login_shell = true;
};

constexpr auto codec_shape(std::type_identity<ToolsInfo>) {
  return codec::record("ToolsInfo", codec::field("tools", &ToolsInfo::tools),
                       codec::field("use_login_shell", &ToolsInfo::use_login_shell));
}

}  // namespace vellumdock::db::types::tools
