#pragma once
// Docker discovery: the PostgreSQL (with pgvector), MySQL and MariaDB containers that the local
// Docker engine runs, with the credentials they were configured with. Nothing is stored.
//
//   Result<DockerDetectResult> found = docker::detect_docker(tool_paths);  // blocks
//
// The Docker executable is ToolPaths::resolve_tool(Tool::Docker). It runs as an argument vector:
// `docker ps --format "{{json .}}"`, then one `docker inspect ID...` for every kept container
// (the ids are separate arguments, never shell text). Each child is killed after
// child_process::default_deadline: a list that times out counts as an engine that does not run,
// an inspection that times out as no inspection data.
//
// Blocks while the children run (the command runs it on the blocking pool); holds the ToolPaths
// mutex only while reading the override and the flag. Fails only when the executable is there
// but cannot be started: Io with the system's error. No executable: docker_available false.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/tool_paths.hpp"
#include "db/types/docker.hpp"

namespace vellumdock::commands::docker {

using db::types::Result;
using db::types::docker::DockerContainer;
using db::types::docker::DockerDetectResult;

// One line of `docker ps --format "{{json .}}"`; all five members required strings, others ignored.
struct DockerPsEntry {
  std::string ID;
  std::string Names;
  std::string Image;
  std::string Ports;
  std::string Status;
};

constexpr auto codec_shape(std::type_identity<DockerPsEntry>) {
  using E = DockerPsEntry;
  return codec::record("DockerPsEntry", codec::field("ID", &E::ID), codec::field("Names", &E::Names),
                       codec::field("Image", &E::Image), codec::field("Ports", &E::Ports),
                       codec::field("Status", &E::Status));
}

// `Config` of one inspection record. `Env` entries are "KEY=value"; `Labels` an object of texts.
struct DockerConfig {
  std::optional<std::vector<std::string>> Env;
  std::optional<nlohmann::ordered_json> Labels;
};

constexpr auto codec_shape(std::type_identity<DockerConfig>) {
  return codec::record("DockerConfig", codec::field("Env", &DockerConfig::Env),
                       codec::field("Labels", &DockerConfig::Labels));
}

struct DockerInspectEnv {
  std::optional<DockerConfig> Config;
};

constexpr auto codec_shape(std::type_identity<DockerInspectEnv>) {
  return codec::record("DockerInspectEnv", codec::field("Config", &DockerInspectEnv::Config));
}

// Per container: its environment and labels (empty when it had none or was not inspected).
struct InspectData {
  std::vector<std::string> env;
  std::map<std::string, std::string> labels;
};

// The value of the first "KEY=" entry, possibly empty; keys match exactly.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key);

// The host port that publishes `container_port` in a `Ports` text such as
// "0.0.0.0:5433->5432/tcp, :::5433->5432/tcp" (5433), any protocol; none when none does.
std::optional<std::uint16_t> parse_host_port(std::string_view ports, std::uint16_t container_port);

// Whether the image (any letter case) is postgres, pgvector/pgvector, mysql or mariadb, bare or
// with a ":tag"; a registry or namespace in front drops it.
bool is_database_image(std::string_view image);

// The container's connection as configured: PostgreSQL from POSTGRES_USER, POSTGRES_PASSWORD,
// POSTGRES_DB and PGPORT; MySQL and MariaDB as MYSQL_USER with MYSQL_PASSWORD when both are set,
// else root with MYSQL_ROOT_PASSWORD, on port 3306. Compose labels give `name` and `project`.
DockerContainer container_from(const DockerPsEntry& entry, const InspectData& data);

// The command's body (see above).
Result<DockerDetectResult> detect_docker(const db::tool_paths::ToolPaths& paths);

}  // namespace vellumdock::commands::docker
