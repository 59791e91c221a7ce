#pragma once
// The answer of Docker discovery: the database containers the local Docker engine runs.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/connection.hpp"

namespace vellumdock::db::types::docker {

// One discovered container, with the credentials it was configured with.
struct DockerContainer {
  std::string id;
  std::string name;  // the Compose service, else the container's name
  std::string image;
  std::optional<std::uint16_t> port;  // the host port that publishes the engine's port
  std::string user;
  std::string password;
  std::string database;
  std::string status;
  DatabaseEngine driver = DatabaseEngine::Postgres;  // postgres or mysql
  std::optional<std::string> project;                // the Compose project
};

constexpr auto codec_shape(std::type_identity<DockerContainer>) {
  using C = DockerContainer;
  return codec::record("DockerContainer", codec::field("id", &C::id), codec::field("name", &C::name),
                       codec::field("image", &C::image), codec::field("port", &C::port),
                       codec::field("user", &C::user), codec::field("password", &C::password),
                       codec::field("database", &C::database), codec::field("status", &C::status),
                       codec::field("driver", &C::driver), codec::field("project", &C::project));
}

struct DockerDetectResult {
  bool docker_available = false;
  bool docker_running = false;
  std::vector<DockerContainer> containers;  // in the order of the container list
};

constexpr auto codec_shape(std::type_identity<DockerDetectResult>) {
  using R = DockerDetectResult;
  return codec::record("DockerDetectResult", codec::field("docker_available", &R::docker_available),
                       codec::field("docker_running", &R::docker_running),
                       codec::field("containers", &R::containers));
}

}  // namespace vellumdock::db::types::docker
