#pragma once
// The health of one open connection and the event that announces a change of it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

enum class HealthState : std::uint8_t {
  Connecting = 0,    // connect is opening the connection
  Connected = 1,     // open and answering
  Unhealthy = 2,     // checks or statements failed; a reconnect is due or running
  Reconnecting = 3,  // reconnect is reopening it
  Disconnected = 4,  // closed, or it could not be opened
};
inline constexpr std::array<std::string_view, 5> health_state_spellings{"connecting", "connected", "unhealthy",
                                                                        "reconnecting", "disconnected"};

constexpr auto codec_shape(std::type_identity<HealthState>) {
  return codec::enumeration<HealthState>("HealthState", health_state_spellings);
}

// The payload of "connection_state_event". `error` is written as null when absent.
struct ConnectionStateEvent {
  std::string id;
  HealthState state = HealthState::Connecting;
  std::optional<std::string> error;
  std::uint64_t timestampMs = 0;
};

constexpr auto codec_shape(std::type_identity<ConnectionStateEvent>) {
  using E = ConnectionStateEvent;
  return codec::record("ConnectionStateEvent", codec::field("id", &E::id), codec::field("state", &E::state),
                       codec::field("error", &E::error), codec::field("timestampMs", &E::timestampMs));
}

}  // namespace vellumdock::db::types
