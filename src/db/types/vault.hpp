#pragma once
// Vault records shared with the connection model.
#include <string>
#include <type_traits>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

// For each setting of a connection imported from a vault item, the id of the item's field that
// supplies it (empty: no field chosen). `port` names a field too, so it is text like the rest.
struct VaultFieldMap {
  std::string host;
  std::string port;
  std::string database;
  std::string user;
  std::string password;
};

// All five members required and always written; also read from an array of exactly five texts.
constexpr auto codec_shape(std::type_identity<VaultFieldMap>) {
  return codec::record("VaultFieldMap", codec::field("host", &VaultFieldMap::host),
                       codec::field("port", &VaultFieldMap::port),
                       codec::field("database", &VaultFieldMap::database),
                       codec::field("user", &VaultFieldMap::user),
                       codec::field("password", &VaultFieldMap::password));
}

}  // namespace vellumdock::db::types
