/*
 * Pins down what may pass between the page and the native side: the addresses the window loads,
 * the messages it accepts and the script that carries events back. A token joins both directions,
 * since page_script writes it into the page and parse_message turns down messages without it. The
 * functions take their whole input as arguments, so these tests need no window.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace vellumdock::shell {
namespace {

using bridge::Navigation;

TEST(Bridge, NavigationLoadsOnlyTheAppSchemeAndHandsLinksToTheOpener) {
  struct Case {
    const char* uri;
    bool new_window;
    bool gesture;
    Navigation expect;
  } cases[] = {
      {"vellumdock://localhost/index.html", false, false, Navigation::Load},
      {"VellumDock://localhost/", false, false, Navigation::Load},
      {"vellumdock://localhost/index.html", true, true, Navigation::Refuse},
      {"https://example.com/", false, true, Navigation::OpenExternally},
      {"http://example.com/", true, true, Navigation::OpenExternally},
      {"mailto:someone@example.com", false, true, Navigation::OpenExternally},
      {"https://example.com/", false, false, Navigation::Refuse},
      {"file:///etc/passwd", false, true, Navigation::Refuse},
      {"javascript:alert(1)", false, true, Navigation::Refuse},
      {"data:text/html,hi", false, true, Navigation::Refuse},
      {"about:blank", false, true, Navigation::Refuse},
      {"", false, true, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::classify_navigation(c.uri, c.new_window, c.gesture), c.expect) << c.uri;
  }
}

TEST(Bridge, MessagesNeedTheTokenAndTheirFields) {
  auto call = bridge::parse_message(R"({"t":"k","c":"list_tables","a":"{\"schema\":null}","b":false})", "k");
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->ready);
  EXPECT_EQ(call->command, "list_tables");
  // The arguments travel as a string that itself holds JSON, so parsing the message removes one
  // level of escaping.
  EXPECT_EQ(call->args, R"({"schema":null})");
  auto bytes = bridge::parse_message(R"({"t":"k","c":"x","a":"[1]","b":true})", "k");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->bytes_payload);
  // With the bytes flag set, the argument text is replaced by an empty object, here in place of
  // [1].
  EXPECT_EQ(bytes->args, "{}");
  EXPECT_TRUE(bridge::parse_message(R"({"t":"k","ready":true})", "k")->ready);
  for (const char* bad : {R"({"t":"other","c":"x","a":"{}"})", R"({"c":"x","a":"{}"})", R"({"t":"k","c":1,"a":"{}"})",
                          R"({"t":"k","c":"x"})", "not json", "[]"}) {
    EXPECT_FALSE(bridge::parse_message(bad, "k")) << bad;
  }
}

TEST(Bridge, EventBatchesCarryEveryPayloadAsAQuotedString) {
  std::vector<std::pair<std::string, std::string>> events = {
      {"log_event", R"({"m":"a \"q\" \\ </script>"})"}, {"x", "{\"s\":\"\xE2\x80\xA8 \xC3\xA9\"}"}, {"bad", "});alert(1);({"}};
  std::string script = bridge::event_script(events);
  auto open = script.find("([");
  ASSERT_NE(open, std::string::npos);
  // Cuts the array out of the call by dropping the text up to the parenthesis and the last two
  // characters. For f([1]); the size is 7 and open is 1, so three characters from index 2 give
  // [1].
  std::string array = script.substr(open + 1, script.size() - open - 3);
  auto parsed = nlohmann::json::parse(array);
  ASSERT_EQ(parsed.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(parsed[i][0], events[i].first);
    // Each payload must come back as a string with the same bytes, even one that would close the
    // call and start another if pasted in raw.
    EXPECT_EQ(parsed[i][1], events[i].second);
  }
}

TEST(Bridge, EventsWithABadNameOrAPayloadThatIsNotJsonAreRefused) {
  struct Case {
    std::string name;
    std::string payload;
    bool refused;
  } cases[] = {
      {"neon_event", R"({"kind":"syncError"})", false},
      {"a-b/c:d_E9", "null", false},
      {"", "{}", true},
      {"neon event", "{}", true},
      {"neon_event\n", "{}", true},
      {"evént", "{}", true},
      {"neon_event", "", true},
      {"neon_event", "{\"kind\":", true},
      {"neon_event", "{} {}", true},
      {"neon_event", std::string("\"\xff\""), true},
  };
  // The payload must be exactly one JSON value in valid UTF-8: two objects in a row, a cut-off
  // object and a lone 0xFF byte are refused.
  for (const auto& c : cases) {
    auto refusal = bridge::event_refusal(c.name, c.payload);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name << " " << c.payload;
  }
}

TEST(Bridge, ThePageScriptCarriesItsTokenOnce) {
  std::string a = bridge::new_token(), b = bridge::new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  std::string script = bridge::page_script(a);
  EXPECT_NE(script.find("\"" + a + "\""), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
}

TEST(Bridge, CapabilitiesAllowByWindowAndPermission) {
  // A trailing star covers every command of the dialog plugin, while the opener entry names a
  // single one, so open_path stays refused.
  std::vector<Capability> caps = {{"main", {"main"}, {"core:*", "plugin:dialog|*", "plugin:opener|open_url"}}};
  EXPECT_TRUE(capability_allows(caps, "main", "list_tables"));
  EXPECT_TRUE(capability_allows(caps, "main", "plugin:dialog|open"));
  EXPECT_TRUE(capability_allows(caps, "main", "plugin:opener|open_url"));
  EXPECT_FALSE(capability_allows(caps, "main", "plugin:opener|open_path"));
  EXPECT_FALSE(capability_allows(caps, "main", "plugin:process|exit"));
  EXPECT_FALSE(capability_allows(caps, "other", "list_tables"));
  EXPECT_EQ(bridge::not_found_text("x y"), "\"Command x y not found\"");
}

}  // namespace
}  // namespace vellumdock::shell
