// The Docker discovery command.
#include "commands/docker.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/blocking.hpp"
#include "commands/table.hpp"
#include "db/child_process.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::commands::docker {

namespace {

using db::types::AppError;
using db::types::DatabaseEngine;
using db::types::IoError;
using db::types::tools::Tool;

// Decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool bare_or_tagged(std::string_view image, std::string_view name) {
  return image == name || (image.starts_with(name) && image.size() > name.size() && image[name.size()] == ':');
}

bool is_mysql_image(std::string_view lower) { return bare_or_tagged(lower, "mysql") || bare_or_tagged(lower, "mariadb"); }

std::vector<DockerPsEntry> read_ps_lines(std::string_view out) {
  std::vector<DockerPsEntry> entries;
  while (!out.empty()) {
    const auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = codec::from_json_text<DockerPsEntry>(line)) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return entries;
}

// The inspection array, or none when it does not read (labels must all be texts).
std::optional<std::vector<InspectData>> read_inspection(std::string_view out) {
  auto records = codec::from_json_text<std::vector<DockerInspectEnv>>(out);
  if (!records) return std::nullopt;
  std::vector<InspectData> data;
  for (auto& record : *records) {
    InspectData item;
    if (record.Config) {
      if (record.Config->Env) item.env = std::move(*record.Config->Env);
      if (const auto& labels = record.Config->Labels) {
        if (!labels->is_object()) return std::nullopt;
        for (const auto& [key, value] : labels->items()) {
          if (!value.is_string()) return std::nullopt;
          item.labels[key] = value.get<std::string>();
        }
      }
    }
    data.push_back(std::move(item));
  }
  return data;
}

std::optional<std::string> label(const InspectData& data, const std::string& key) {
  if (auto it = data.labels.find(key); it != data.labels.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  const std::string prefix = fmt::format("{}=", key);
  for (const auto& entry : env) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_host_port(std::string_view ports, std::uint16_t container_port) {
  const std::string target = fmt::format("{}/", container_port);
  for (;;) {
    const auto end = ports.find(", ");
    const std::string_view piece = ports.substr(0, end);
    if (const auto arrow = piece.find("->"); arrow != std::string_view::npos) {
      const std::string_view before = piece.substr(0, arrow);
      const auto colon = before.rfind(':');
      if (piece.substr(arrow + 2).starts_with(target) && colon != std::string_view::npos) {
        if (auto port = parse_u16(before.substr(colon + 1))) return port;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    ports.remove_prefix(end + 2);
  }
}

bool is_database_image(std::string_view image) {
  const std::string lower = text::to_lower_full(image);
  return bare_or_tagged(lower, "postgres") || bare_or_tagged(lower, "pgvector/pgvector") || is_mysql_image(lower);
}

DockerContainer container_from(const DockerPsEntry& entry, const InspectData& data) {
  DockerContainer c;
  c.id = entry.ID;
  c.image = entry.Image;
  c.status = entry.Status;
  c.name = label(data, "com.docker.compose.service").value_or(entry.Names);
  c.project = label(data, "com.docker.compose.project");
  const auto& env = data.env;
  if (is_mysql_image(text::to_lower_full(entry.Image))) {
    c.driver = DatabaseEngine::Mysql;
    // The root password never logs another user in.
    auto user = env_value(env, "MYSQL_USER");
    auto password = env_value(env, "MYSQL_PASSWORD");
    if (user && password) {
      c.user = std::move(*user);
      c.password = std::move(*password);
    } else {
      c.user = "root";
      c.password = env_value(env, "MYSQL_ROOT_PASSWORD").value_or("");
    }
    c.database = env_value(env, "MYSQL_DATABASE").value_or("mysql");
    c.port = parse_host_port(entry.Ports, 3306);
  } else {
    c.driver = DatabaseEngine::Postgres;
    c.user = env_value(env, "POSTGRES_USER").value_or("postgres");
    c.password = env_value(env, "POSTGRES_PASSWORD").value_or("");
    c.database = env_value(env, "POSTGRES_DB").value_or(c.user);
    std::uint16_t container_port = 5432;
    if (auto pgport = env_value(env, "PGPORT")) container_port = parse_u16(*pgport).value_or(5432);
    c.port = parse_host_port(entry.Ports, container_port);
  }
  return c;
}

Result<DockerDetectResult> detect_docker(const db::tool_paths::ToolPaths& paths) {
  DockerDetectResult result;
  const auto executable = paths.resolve_tool(Tool::Docker);
  if (!executable) return result;

  const auto list = db::child_process::run({*executable, "ps", "--format", "{{json .}}"}, {.search_path = true});
  if (!list) {
    if (list.error().error == ENOENT) return result;
    return std::unexpected(AppError::Io{IoError::from_errno(list.error().error)});
  }
  result.docker_available = true;
  if (!list->succeeded()) return result;  // the engine does not answer (or the list timed out)
  result.docker_running = true;

  std::vector<DockerPsEntry> kept;
  for (auto& entry : read_ps_lines(text::lossy_utf8(list->out))) {
    if (is_database_image(entry.Image)) kept.push_back(std::move(entry));
  }
  if (kept.empty()) return result;

  std::vector<std::string> inspect{*executable, "inspect"};
  for (const auto& entry : kept) inspect.push_back(entry.ID);
  std::vector<InspectData> inspected;
  if (auto run = db::child_process::run(inspect, {.search_path = true}); run && run->succeeded()) {
    if (auto data = read_inspection(text::lossy_utf8(run->out))) inspected = std::move(*data);
  }
  // Paired by position, up to the shorter list; keyed by id (a repeated id keeps its last).
  std::map<std::string, InspectData> by_id;
  for (std::size_t i = 0; i < kept.size() && i < inspected.size(); ++i) {
    by_id.insert_or_assign(kept[i].ID, std::move(inspected[i]));
  }
  const InspectData none;
  for (const auto& entry : kept) {
    const auto it = by_id.find(entry.ID);
    result.containers.push_back(container_from(entry, it == by_id.end() ? none : it->second));
  }
  return result;
}

}  // namespace vellumdock::commands::docker

namespace vellumdock::commands {

std::vector<app::Command> docker_commands() {
  using app::state;
  using db::tool_paths::ToolPaths;
  const auto detect = [](std::shared_ptr<ToolPaths> paths) { return docker::detect_docker(*paths); };
  return {
      app::async_command("detect_docker_postgres", on_blocking_pool(detect), state<ToolPaths>("toolPaths")),
  };
}

}  // namespace vellumdock::commands
