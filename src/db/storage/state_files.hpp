#pragma once
// The interface's JSON state files, read and written whole without looking inside.
//
//   auto key = storage::parse_store_key("layout");          // std::optional<StoreKey>
//   auto value = storage::load_json(*key);                  // none when the file does not exist
//   storage::save_json(*key, std::move(value));             // pretty JSON, two spaces
#include <optional>

#include <nlohmann/json.hpp>

#include "db/storage.hpp"

namespace vellumdock::db::storage {

// The file's JSON value as parsed (null included), or none when the file does not exist.
Result<std::optional<nlohmann::ordered_json>> load_json(StoreKey key);
Result<void> save_json(StoreKey key, nlohmann::ordered_json value);

}  // namespace vellumdock::db::storage
