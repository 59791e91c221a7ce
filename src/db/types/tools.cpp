/*
 * Lists further places to look for the Docker executable; every other tool gets an empty list.
 */
#include "db/types/tools.hpp"

namespace vellumdock::db::types::tools {

std::vector<std::filesystem::path> extra_paths(Tool tool, const std::optional<std::filesystem::path>& home) {
  if (tool != Tool::Docker) return {};
  std::vector<std::filesystem::path> paths{"/Applications/Docker.app/Contents/Resources/bin/docker"};
  // Without a home only the bundle path is returned.
  if (home) {
    for (const char* rel : {".docker/bin/docker", ".rd/bin/docker", ".orbstack/bin/docker"}) paths.push_back(*home / rel);
  }
  return paths;
}

}  // namespace vellumdock::db::types::tools
