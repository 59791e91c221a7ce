#pragma once
// The command-line installer's commands. Installing the shell command is a macOS feature; here
// the status reports it unsupported and installing or uninstalling is refused.
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "codec/codec.hpp"
#include "events.hpp"

namespace vellumdock::commands::cli_install {

inline constexpr std::string_view install_path = "/usr/local/bin/vellumdock";
inline constexpr std::string_view unsupported_text = "CLI install is macOS-only in this build";

struct CliInstallStatus {
  bool supported = false;
  bool installed = false;
  std::string installPath;
  std::optional<std::string> currentTarget;
  std::optional<std::string> bundledWrapperPath;
  bool upToDate = false;
};

constexpr auto codec_shape(std::type_identity<CliInstallStatus>) {
  namespace codec = vellumdock::codec;
  return codec::record("CliInstallStatus", codec::field("supported", &CliInstallStatus::supported),
                       codec::field("installed", &CliInstallStatus::installed),
                       codec::field("installPath", &CliInstallStatus::installPath),
                       codec::field("currentTarget", &CliInstallStatus::currentTarget),
                       codec::field("bundledWrapperPath", &CliInstallStatus::bundledWrapperPath),
                       codec::field("upToDate", &CliInstallStatus::upToDate));
}

CliInstallStatus get_cli_install_status(const app::AppHandlePtr& app);
// install_cli and uninstall_cli share this body.
std::expected<CliInstallStatus, std::string> install_cli(const app::AppHandlePtr& app);

}  // namespace vellumdock::commands::cli_install
