// Spans in the installed desktop pipeline: the "span" and "spans" of the file lines (nesting, the
// field forms, a hop to the blocking pool and back, tasks that do and do not inherit), the filter
// deciding whether a span is entered, and "log_event" entries carrying nothing of a span.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/temp_dir.hpp"
#include "logging.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::logging {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Keeps each emitted payload as parsed JSON, so a test can look at what the interface would
// receive. emit() is const, hence the mutable members; the mutex allows for records logged on
// several threads.
class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back(Json::parse(payload));
    return {};
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Json> events_;
};

const Logger log("vellumdock_lib::test::spans");
// The filter turns spans (info) of this target off; its warnings still pass.
const Logger quiet("vellumdock_lib::test::quiet");

class Spans : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The data directory and the filter go into the environment
  // before init_logging(), so that the pipeline is set up with them. All tests then share the same
  // files and the same event list, which is why each one starts its messages with a prefix of its
  // own.
  static void SetUpTestSuite() {
    dir = new testing::TempDir;
    ::setenv("VELLUMDOCK_DATA_DIR", dir->path().c_str(), 1);
    ::setenv("VELLUMDOCK_LOG", "debug,vellumdock_lib::test::quiet=warn", 1);
    auto installed = init_logging();
    ASSERT_TRUE(installed) << installed.error();
    installed->level->value.store(4);
    installed->app->set(app_events);
  }

  // The file lines whose message begins with `prefix`, oldest first.
  static std::vector<Json> lines(std::string_view prefix) {
    // Records may still be buffered; without the flush the newest could be missing from the files.
    flush();
    std::vector<Json> out;
    for (const auto& entry : fs::directory_iterator(dir->path() / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        Json j = Json::parse(line);
        if (j["fields"]["message"].get<std::string>().starts_with(prefix)) out.push_back(std::move(j));
      }
    }
    return out;
  }
  // The span names of a line, outermost first ("-" when it has neither member).
  static std::string chain(const Json& line) {
    EXPECT_EQ(line.contains("span"), line.contains("spans")) << line.dump();
    if (!line.contains("spans")) return "-";
    EXPECT_EQ(line["span"], line["spans"].back()) << "the innermost is the last of the chain";
    std::string out;
    // Joins the names with ">": a record in "inner" within "outer" gives "outer>inner".
    for (const auto& s : line["spans"]) out += (out.empty() ? "" : ">") + s["name"].get<std::string>();
    return out;
  }

  static inline testing::TempDir* dir = nullptr;
  static inline std::shared_ptr<RecordingApp> app_events = std::make_shared<RecordingApp>();
};

TEST_F(Spans, NestedSpansAreWrittenOutermostFirstWithTheirFieldsAndEndWithTheirScope) {
  log.info("nest: before");
  {
    // The span covers the records logged while this object lives, so the braces decide where it
    // ends.
    const auto outer = log.span(Level::Info, "outer",
                                {{"connection_id", "c1"}, {"schema", optional_debug(std::optional<std::string>("pu\"b"))}});
    log.info("nest: in outer");
    {
      const auto inner = log.span(Level::Debug, "inner",
                                  {{"n", 7}, {"ok", true}, {"schema", optional_debug(std::optional<std::string>())},
                                   {"system", optional_debug(std::optional<bool>(false))}});
      log.warn("nest: in inner", {{"error", "boom"}});
      // Goes past the Logger class, and must still carry the spans that are open at this point.
      spdlog::info("nest: plain spdlog call in inner");
    }
    log.info("nest: in outer again");
  }
  log.info("nest: after");

  const auto got = lines("nest: ");
  ASSERT_EQ(got.size(), 6u);
  // One entry per record in the order of logging; "outer>inner" stands twice, for the Logger call
  // and the plain spdlog call.
  const std::vector<std::string> chains{"-", "outer", "outer>inner", "outer>inner", "outer", "-"};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(chain(got[i]), chains[i]) << got[i].dump();

  const Json& in_inner = got[2];
  // Numbers and booleans keep their JSON type, while optional_debug always gives a string: "None"
  // when empty, otherwise the value inside Some(...), so false becomes "Some(false)".
  EXPECT_EQ(in_inner["span"].dump(),
            R"x({"name":"inner","n":7,"ok":true,"schema":"None","system":"Some(false)"})x");
  // The quote in pu"b is escaped twice, first within Some("...") and then again by JSON, which
  // gives the three backslashes.
  EXPECT_EQ(in_inner["spans"][0].dump(), R"x({"name":"outer","connection_id":"c1","schema":"Some(\"pu\\\"b\")"})x");
  EXPECT_EQ(in_inner["fields"].dump(), R"({"message":"nest: in inner","error":"boom"})")
      << "span fields never mix into the record's own";
  // The members keep their fixed order, the span ones last.
  std::vector<std::string> keys;
  // Json is the ordered variant, so this loop sees the members as they were written; the plain
  // nlohmann::json would sort them by name.
  for (const auto& [k, v] : in_inner.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans"}));
}

TEST_F(Spans, ASpanSurvivesAwaitsAndAHopToTheBlockingPoolAndReachesOnlyChildTasks) {
  runtime::Runtime rt;
  auto body = []() -> asio::awaitable<void> {
    // Lives in the coroutine frame and so stays open across every co_await below, until the body
    // ends.
    const auto span = log.span(Level::Info, "command", {{"connection_id", "c2"}});
    log.info("hop: before");
    auto sleeping = runtime::sleep_for(2ms);
    co_await std::move(sleeping);
    log.info("hop: after a timer");
    auto blocking = runtime::run_blocking([] {
      log.info("hop: on the blocking pool");
      // Opened on a pool thread, it must stack on the inherited "command" span and be gone again
      // once the coroutine resumes.
      const auto nested = log.span(Level::Info, "blocking_step");
      log.info("hop: nested on the blocking pool");
    });
    co_await std::move(blocking);
    log.info("hop: back from the pool");
    auto timed = runtime::with_timeout(5s, []() -> asio::awaitable<void> {
      log.info("hop: inside with_timeout");
      co_return;
    }());
    (void)co_await std::move(timed);
    auto child = runtime::spawn_child([]() -> asio::awaitable<void> {
      log.info("hop: in an awaited child task");
      co_return;
    });
    // Started while "command" is open, just like the child above, yet its record must show no
    // span: only spawn_child passes the span on.
    auto detached = runtime::spawn([]() -> asio::awaitable<void> {
      log.info("hop: in a task of its own");
      co_return;
    });
    // Both tasks are joined before the body ends, so their lines exist by the time the table is
    // checked.
    auto jc = child.join();
    (void)co_await std::move(jc);
    auto jd = detached.join();
    (void)co_await std::move(jd);
    log.info("hop: end");
  };
  runtime::block_on(rt, body());

  struct Expect {
    const char* message;
    const char* chain;
  };
  const std::vector<Expect> table{
      {"hop: before", "command"},
      {"hop: after a timer", "command"},
      {"hop: on the blocking pool", "command"},
      {"hop: nested on the blocking pool", "command>blocking_step"},
      {"hop: back from the pool", "command"},
      {"hop: inside with_timeout", "command"},
      {"hop: in an awaited child task", "command"},
      {"hop: in a task of its own", "-"},
      {"hop: end", "command"},
  };
  for (const auto& e : table) {
    const auto got = lines(e.message);
    std::vector<Json> exact;
    for (const auto& l : got) {
      // lines() matches by prefix; the full comparison keeps a longer message with the same
      // beginning from being counted.
      if (l["fields"]["message"] == e.message) exact.push_back(l);
    }
    ASSERT_EQ(exact.size(), 1u) << e.message;
    EXPECT_EQ(chain(exact[0]), e.chain) << e.message;
    if (exact[0].contains("span")) {
      // Index 0 is the outermost span, so this holds for the record in "blocking_step" too, whose
      // own span has no such field.
      EXPECT_EQ(exact[0]["spans"][0]["connection_id"], "c2") << e.message;
    }
  }
}

TEST_F(Spans, ASpanTheFilterTurnsOffIsNotEnteredAndLogEventsCarryNoSpan) {
  {
    const auto off = quiet.span(Level::Info, "muted", {{"connection_id", "c3"}});
    EXPECT_FALSE(off.entered());
    quiet.warn("filter: warning under a muted span");
    // Opened while `off` is still alive: the chain must read "heard" alone, with no trace of the
    // muted span around it.
    const auto on = log.span(Level::Info, "heard", {{"connection_id", "c3"}});
    EXPECT_TRUE(on.entered());
    log.info("filter: record in a span", {{"table", "t"}});
  }
  const auto muted = lines("filter: warning under a muted span");
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_EQ(chain(muted[0]), "-");
  const auto heard = lines("filter: record in a span");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(chain(heard[0]), "heard");

  // The interface's entry has the record's own fields only.
  bool found = false;
  // The list also holds events of earlier tests in the suite, so the entry is picked by its kind
  // and message.
  for (const auto& e : app_events->events()) {
    if (e["kind"] != "app" || e["message"] != "filter: record in a span") continue;
    found = true;
    // Here `fields` is a string containing JSON text, not an object as in the file lines.
    EXPECT_EQ(e["fields"], R"({"table":"t"})") << e.dump();
    // The fixed number of members makes the test fail as soon as an entry gains one, such as a
    // span.
    EXPECT_EQ(e.size(), 7u) << e.dump();
  }
  // Without this the loop would also pass if no such entry had arrived.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vellumdock::logging
