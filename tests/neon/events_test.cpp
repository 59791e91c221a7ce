// "neon_event" payloads byte for byte, their delivery and the shell refusing them; the poll period
// of a project id. The logging pipeline is process-wide, so this group runs in a binary of its own.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "neon/client.hpp"
#include "neon/events.hpp"
#include "neon/worker.hpp"
#include "support/log_file.hpp"

namespace vellumdock::neon::events {
namespace {

using testing::LogFile;
// Registered while the globals are initialised, before main starts the tests, so the environment
// is in place for the whole run. GoogleTest takes ownership of the object, which is why nothing
// here deletes it.
const auto* const log_file = ::testing::AddGlobalTestEnvironment(new LogFile("vd-neon-events", "info"));

// Log records are looked up by this exact string, so it has to match the target that the emitting
// code logs under.
constexpr std::string_view target = "vellumdock_lib::neon::events";

// Records what it is given, or refuses everything with `refusal`.
class TestApp final : public app::AppHandle {
 public:
  // Without an argument refusal_ stays empty and every emit succeeds.
  explicit TestApp(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  // The attempt is recorded before the refusal is looked at, so refused events count too; the
  // retry check below depends on that order. Both views are copied into strings, as the caller's
  // buffers need not outlive the call.
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    attempts_.emplace_back(name, payload);
    if (refusal_) return std::unexpected(app::EmitError{*refusal_});
    return {};
  }
  // Returns a copy made under the lock, so a test can index and compare it while further emits
  // append to the original.
  std::vector<std::pair<std::string, std::string>> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::optional<std::string> refusal_;
  // Mutable because emit is a const override yet has to lock and append.
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::string>> attempts_;
};

std::string wire(NeonEvent e) { return codec::to_json(e); }

TEST(NeonEventWire, TheFourExamplesByteForByte) {
  // Taken from the error's own display text while the expected JSON spells it out, so the first
  // row also pins that wording.
  const std::string rate_limited = client::NeonApiError(client::NeonApiError::RateLimited{}).display();
  struct Row {
    std::string name;
    NeonEvent event;
    std::string json;
  };
  // Rows whose message ends in a bracket use the x delimiter: the )" in (503)" would otherwise
  // close the raw string early.
  const std::vector<Row> rows = {
      {"a poll limited by the API", {SyncError{"p-1", rate_limited, false}},
       R"({"kind":"syncError","localProjectId":"p-1","message":"neon api: rate limited","unauthorized":false})"},
      {"a deletion that has just started", {BranchOpStateChanged{"p-1", "br-7", BranchOpState::Deleting, std::nullopt}},
       R"({"kind":"branchOpStateChanged","localProjectId":"p-1","branchId":"br-7","state":"deleting"})"},
      {"a deletion that failed",
       {BranchOpStateChanged{"p-1", "br-7", BranchOpState::Failed, "neon api: server error (503)"}},
       R"x({"kind":"branchOpStateChanged","localProjectId":"p-1","branchId":"br-7","state":"failed","message":"neon api: server error (503)"})x"},
      {"no branches and nothing synced", {BranchesChanged{"p-1", {}, {}}},
       R"({"kind":"branchesChanged","localProjectId":"p-1","branches":[],"syncedBranchIds":[]})"},
      {"an unauthorized key", {SyncError{"p-2", "neon api: unauthorized (check your API key)", true}},
       R"x({"kind":"syncError","localProjectId":"p-2","message":"neon api: unauthorized (check your API key)","unauthorized":true})x"},
  };
  for (const auto& row : rows) EXPECT_EQ(wire(row.event), row.json) << row.name;
}

TEST(NeonEventWire, EveryStateIsItsOwnLowerCaseStringAndAMissingMessageIsNoMember) {
  const std::vector<std::pair<BranchOpState, std::string>> states = {{BranchOpState::Creating, "creating"},
                                                                     {BranchOpState::Created, "created"},
                                                                     {BranchOpState::Deleting, "deleting"},
                                                                     {BranchOpState::Deleted, "deleted"},
                                                                     {BranchOpState::Failed, "failed"}};
  for (const auto& [state, word] : states) {
    // ordered_json keeps members in document order. The default json type sorts by key and would
    // list branchId ahead of kind, failing the comparison below.
    const auto j = nlohmann::ordered_json::parse(wire({BranchOpStateChanged{"p", "b", state, std::nullopt}}));
    std::vector<std::string> members;
    for (const auto& [name, value] : j.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"kind", "localProjectId", "branchId", "state"})) << word;
    EXPECT_EQ(j["state"], word);
  }
  // An empty message is a message.
  EXPECT_EQ(wire({BranchOpStateChanged{"p", "b", BranchOpState::Failed, ""}}),
            R"({"kind":"branchOpStateChanged","localProjectId":"p","branchId":"b","state":"failed","message":""})");
}

TEST(NeonEventWire, BranchesKeepTheApisSnakeCaseFormWithNullForARoot) {
  // An absent optional in a branch is written as null, unlike the absent message of a state
  // change, whose member is left out altogether.
  types::NeonApiBranch root{"br-root", "main", std::nullopt, std::nullopt, true, true, "2024-01-01T00:00:00Z",
                            std::nullopt};
  // The quotes in the name check escaping: dev "x" has to appear as dev \"x\" in the payload.
  types::NeonApiBranch child{"br-dev", "dev \"x\"", "br-root", "0/1A2B", false, false, std::nullopt,
                             "2030-01-01T00:00:00Z"};
  EXPECT_EQ(
      wire({BranchesChanged{"p-1", {root, child}, {"br-dev", "br-root"}}}),
      R"({"kind":"branchesChanged","localProjectId":"p-1","branches":[)"
      R"({"id":"br-root","name":"main","parent_id":null,"parent_lsn":null,"protected":true,"default":true,"created_at":"2024-01-01T00:00:00Z","expires_at":null},)"
      R"({"id":"br-dev","name":"dev \"x\"","parent_id":"br-root","parent_lsn":"0/1A2B","protected":false,"default":false,"created_at":null,"expires_at":"2030-01-01T00:00:00Z"}],)"
      R"("syncedBranchIds":["br-dev","br-root"]})");
}

TEST(NeonEventEmit, SendsNeonEventAndARefusalIsOneWarnRecordWhileTheProducerGoesOn) {
  auto good = std::make_shared<TestApp>();
  // The log is shared by the process and its records accumulate, so the empty check below holds
  // only while no earlier test logs under this target.
  NeonEvent::emit({SyncError{"p-1", "m", false}}, good);
  ASSERT_EQ(good->attempts().size(), 1u);
  EXPECT_EQ(good->attempts()[0].first, "neon_event");
  EXPECT_EQ(good->attempts()[0].second, R"({"kind":"syncError","localProjectId":"p-1","message":"m","unauthorized":false})");
  EXPECT_TRUE(LogFile::records(target).empty());

  auto refusing = std::make_shared<TestApp>("the event payload is not valid JSON");
  NeonEvent::emit({BranchOpStateChanged{"p-1", "b", BranchOpState::Deleted, std::nullopt}}, refusing);
  NeonEvent::emit({BranchesChanged{"p-1", {}, {}}}, good);  // the next one still goes out
  EXPECT_EQ(refusing->attempts().size(), 1u);  // not retried
  EXPECT_EQ(good->attempts().size(), 2u);
  auto records = LogFile::records(target);
  // An assertion rather than an expectation, because records[0] must not be read from an empty
  // list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["fields"]["message"], "failed to emit neon event");
  EXPECT_EQ(records[0]["fields"]["error"], "the event payload is not valid JSON");

  // Still one record, the earlier refusal: a null handle adds no warning of its own.
  NeonEvent::emit({SyncError{"p-1", "m", false}}, nullptr);  // headless: dropped quietly
  EXPECT_EQ(LogFile::records(target).size(), 1u);
}

// ── The poll period ─────────────────────────────────────────────────────────────────────────

TEST(NeonPollPeriod, FixedByTheIdAndAlwaysSixtyToSeventyFourSeconds) {
  using worker::poll_period;
  // Literal periods pin the mapping from id to period itself; comparing two calls would only show
  // that it is repeatable within one run.
  EXPECT_EQ(poll_period("abc"), std::chrono::seconds(64));
  EXPECT_EQ(poll_period("project-1"), std::chrono::seconds(61));
  EXPECT_EQ(poll_period("abc"), poll_period("abc"));

  // The fixed seed repeats the same ids on each run with a given standard library; the
  // distributions may yield others elsewhere.
  std::mt19937_64 rng(42);
  // Length 0 brings in the empty id, and bytes from 0 to 255 include NULs and invalid UTF-8. The
  // distribution draws int because the standard does not allow char types there.
  std::uniform_int_distribution<int> length(0, 40), byte(0, 255);
  std::set<long> seen;
  for (int i = 0; i < 10'000; ++i) {
    std::string id(static_cast<std::size_t>(length(rng)), '\0');
    for (auto& c : id) c = static_cast<char>(byte(rng));
    const long s = poll_period(id).count();
    ASSERT_GE(s, 60) << i;
    ASSERT_LE(s, 74) << i;
    seen.insert(s);
  }
  // 60 to 74 inclusive is 74 - 60 + 1 = 15 values, and 10,000 ids leave several hundred per period
  // if they spread evenly.
  EXPECT_EQ(seen.size(), 15u);  // every period occurs
}

TEST(NeonPollPeriod, ALateTickDelaysTheNextOneByAFullPeriod) {
  using std::chrono::milliseconds;
  // Made-up time points keep the test free of sleeping and of the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto period = milliseconds(1000);
  // A tick handled 1 ms late still leads to t0 + 1000 ms, not 1001, so small delays do not add up.
  EXPECT_EQ(worker::next_tick(t0, t0 + milliseconds(1), period), t0 + period);  // on time
  // At 2500 ms the ticks due at 1000 and 2000 have been missed. They are not made up for: the next
  // one is a full period from now, 2500 + 1000 = 3500.
  EXPECT_EQ(worker::next_tick(t0, t0 + milliseconds(2500), period), t0 + milliseconds(3500));  // no burst
}

}  // namespace
}  // namespace vellumdock::neon::events
