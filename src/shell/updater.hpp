#pragma once
// Signed self-updates: the manifest check and the download that installs nothing whose Ed25519
// signature does not verify. Downloads are https only and capped in size.
//
// Manifest (one JSON document per endpoint):
//   {"version": "0.6.0", "notes": "...", "pub_date": "2025-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 Ed25519 signature
//    of the downloaded file>"}}}
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vellumdock::shell::updater {

inline constexpr std::size_t manifest_limit = 1 << 20;        // 1 MiB
inline constexpr std::size_t artifact_limit = 512ull << 20;  // 512 MiB

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The platform key of the manifest, such as "linux-x86_64".
std::string target();

std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view target);

// Compares dotted numeric versions ("1.10.0" > "1.9.3"); a pre-release ("1.0.0-rc.1") is lower
// than its release. Text that is not a version compares as lowest.
int compare_versions(std::string_view a, std::string_view b);

std::expected<std::string, std::string> base64_decode(std::string_view text);

// Succeeds only when `signature` (base64) is a valid Ed25519 signature of `data` under
// `public_key` (base64 of the 32 raw key bytes).
std::expected<void, std::string> verify_signature(std::span<const unsigned char> data, std::string_view signature,
                                                  std::string_view public_key);

// Fetches an https address (redirects only to https), failing once the body exceeds `limit`.
using Fetcher = std::function<std::expected<std::string, std::string>(const std::string& url, std::size_t limit)>;
struct FetchOptions {
  std::string ca_file;  // empty: the system trust store
  long timeout_seconds = 300;
};
std::expected<std::string, std::string> https_fetch(const std::string& url, std::size_t limit,
                                                    const FetchOptions& options = {});

// The package manager that owns `exe` ("dpkg", "rpm", "snap", "flatpak", "nix", "system"), or
// nothing when the file is the user's own (an AppImage, a copy in the home directory).
std::optional<std::string> package_manager_of(const std::filesystem::path& exe);
// The file a self-update replaces: $APPIMAGE when set, else the running executable.
std::filesystem::path install_target();

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path target, Fetcher fetch);

  // The newest release above the current version from the first endpoint that answers, or
  // nothing when there is none. Fails when updates are not configured or not supported here.
  std::expected<std::optional<Release>, std::string> check() const;
  // Downloads the release, verifies its signature and only then replaces the target file.
  std::expected<void, std::string> download_and_install(const Release& release) const;

 private:
  std::expected<void, std::string> supported() const;
  UpdaterSettings settings_;
  std::string current_version_;
  std::filesystem::path target_;
  Fetcher fetch_;
};

}  // namespace vellumdock::shell::updater
