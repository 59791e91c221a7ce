#pragma once
// Plug-in discovery: each directory under "plugins" in the data directory that holds a
// "manifest.json" and the main file it names. The backend never runs plug-in code; it lists the
// plug-ins with their manifests and the whole text of their main files for the interface.
//
//   auto dir = plugins::ensure_plugins_dir();     // creates it with its parents; its path
//   auto found = plugins::discover_plugins();     // never fails; broken plug-ins are left out,
//                                                 // as is an entry the listing cannot give
//
// Both block on the file system (they run synchronously in the command dispatch). Only regular
// files are read, opened without waiting, so a FIFO or a device named as a manifest or main file
// is skipped with its read warning instead of hanging the caller. Warnings go to the log:
//   "Failed to read plugin manifest at {}: {}"   "Invalid plugin manifest at {}: {}"
//   "Failed to read plugin main file {}: {}"
// with the path quoted and escaped, and the system's error or the reader's message (which gives
// line and column). Holds no lock; nothing is cached between calls.
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/codec.hpp"

namespace vellumdock::commands::plugins {

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::string main;  // relative to the plug-in's directory
  std::optional<std::vector<std::string>> permissions;
};

constexpr auto codec_shape(std::type_identity<PluginManifest>) {
  using M = PluginManifest;
  return codec::record("PluginManifest", codec::field("id", &M::id), codec::field("name", &M::name),
                       codec::field("version", &M::version), codec::field("description", &M::description),
                       codec::field("main", &M::main), codec::field("permissions", &M::permissions));
}

struct DiscoveredPlugin {
  PluginManifest manifest;
  std::string path;  // the plug-in's directory; bytes that are not UTF-8 become U+FFFD
  std::string main_content;
};

constexpr auto codec_shape(std::type_identity<DiscoveredPlugin>) {
  using P = DiscoveredPlugin;
  return codec::record("DiscoveredPlugin", codec::field("manifest", &P::manifest), codec::field("path", &P::path),
                       codec::field("main_content", &P::main_content));
}

// The plugins directory's path, created (0777 before the umask) with every missing parent; else
// "Failed to create plugins dir: {}" with the system's error.
std::expected<std::string, std::string> ensure_plugins_dir();

// The plug-ins in directory-listing order; an unreadable or missing plugins directory gives none
// (and is not created).
std::vector<DiscoveredPlugin> discover_plugins();

}  // namespace vellumdock::commands::plugins
