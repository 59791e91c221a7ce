#pragma once
// What the Neon integration tells the interface about background changes: the payloads of
// "neon_event", written as compact JSON with "kind" first and then each variant's own members.
//
//   events::NeonEvent::emit(events::SyncError{id, error.display(), false}, app);
//   std::string payload = codec::to_json(events::NeonEvent{events::BranchOpStateChanged{
//       id, "br-1", events::BranchOpState::Deleting, std::nullopt}});
//   // {"kind":"branchOpStateChanged","localProjectId":"p","branchId":"br-1","state":"deleting"}
//
// The member names, their order and the spellings are the interface's wire contract. emit never
// blocks and takes no lock of its own; a refused event is dropped with one warn record
// ("failed to emit neon event", field `error`) and its producer is not told.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "neon/types.hpp"
#include <events.hpp>  // the ground's header: a quoted include would find this file itself

namespace vellumdock::neon::events {

inline constexpr std::string_view neon_event_name = "neon_event";

enum class BranchOpState : std::uint8_t { Creating, Created, Deleting, Deleted, Failed };
inline constexpr std::array<std::string_view, 5> branch_op_state_spellings{"creating", "created", "deleting",
                                                                           "deleted", "failed"};
constexpr auto codec_shape(std::type_identity<BranchOpState>) {
  return codec::enumeration<BranchOpState>("BranchOpState", branch_op_state_spellings);
}

// A poll found a changed remote branch list: every fetched branch in the API's order, and the
// ids the stored project keeps connections for, sorted.
struct BranchesChanged {
  std::string local_project_id;
  std::vector<types::NeonApiBranch> branches;
  std::vector<std::string> synced_branch_ids;
};
// A worker's poll failed; `unauthorized` exactly for the API's unauthorized error.
struct SyncError {
  std::string local_project_id;
  std::string message;
  bool unauthorized = false;
};
// A branch creation or deletion the user started moved on; `message` left out when absent.
struct BranchOpStateChanged {
  std::string local_project_id;
  std::string branch_id;
  BranchOpState state = BranchOpState::Creating;
  std::optional<std::string> message;
};

struct NeonEvent {
  using Variant = std::variant<BranchesChanged, SyncError, BranchOpStateChanged>;
  Variant value;

  // Sends the event as "neon_event" to every listener. Without an application handle (headless)
  // the event is dropped quietly.
  static void emit(NeonEvent event, const app::AppHandlePtr& app);
};

constexpr auto codec_shape(std::type_identity<NeonEvent>) {
  using E = NeonEvent;
  return codec::tagged<E>(
      "NeonEvent", "kind", &E::value,
      codec::alt<BranchesChanged>("branchesChanged",
                                  codec::field("localProjectId", &BranchesChanged::local_project_id),
                                  codec::field("branches", &BranchesChanged::branches),
                                  codec::field("syncedBranchIds", &BranchesChanged::synced_branch_ids)),
      codec::alt<SyncError>("syncError", codec::field("localProjectId", &SyncError::local_project_id),
                            codec::field("message", &SyncError::message),
                            codec::field("unauthorized", &SyncError::unauthorized)),
      codec::alt<BranchOpStateChanged>(
          "branchOpStateChanged", codec::field("localProjectId", &BranchOpStateChanged::local_project_id),
          codec::field("branchId", &BranchOpStateChanged::branch_id),
          codec::field("state", &BranchOpStateChanged::state),
          codec::field("message", &BranchOpStateChanged::message).skip_if_default()));
}

}  // namespace vellumdock::neon::events
