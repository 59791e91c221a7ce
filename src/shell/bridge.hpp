#pragma once
// The parts of the page bridge that need no window: the script injected into the main frame, the
// message and answer forms, event batches, and the navigation rules.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vellumdock::shell::bridge {

// The name of the script message handler the page posts to.
inline constexpr std::string_view handler_name = "vellumdock";

// The script injected at document start into the main frame only. It defines
// window.__VELLUMDOCK__ = { invoke(cmd, args) -> Promise, listen(name, callback) -> unlisten }
// and tags every message with `token`, which frames other than the main one never see.
std::string page_script(std::string_view token);

// A random token (hex) for page_script.
std::string new_token();

// A message from the page.
struct Message {
  bool ready = false;  // the bridge script has started in a new document
  std::string listen;  // the page registered its first listener for this event
  std::string command;
  std::string args = "{}";
  bool bytes_payload = false;
};
// The message, or nothing when it is malformed or carries another token.
std::optional<Message> parse_message(std::string_view text, std::string_view token);

// The reply value the page's promise receives: "1" + result JSON, or "0" + error JSON.
std::string encode_reply(bool ok, std::string_view json);

// Why an event cannot be sent, or nothing: a name must be non-empty and made only of ASCII letters,
// digits, "-", "/", ":" and "_"; the payload must be one JSON text.
std::optional<std::string> event_refusal(std::string_view name, std::string_view payload);

// A script that hands a batch of events (name, payload JSON) to the page's listeners, in order.
// A payload that is not valid JSON is dropped by the page, alone.
std::string event_script(std::span<const std::pair<std::string, std::string>> events);

// JSON string literal of `text` (also a JavaScript string literal); invalid UTF-8 is replaced.
std::string quote(std::string_view text);

enum class Navigation { Load, OpenExternally, Refuse };
// Only the app scheme loads, and never in a new window; http, https and mailto addresses go to
// the user's default application when the user followed them.
Navigation classify_navigation(std::string_view uri, bool new_window, bool user_gesture);

// The plain JSON string texts of the shell's own failures.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command, std::string_view window);

}  // namespace vellumdock::shell::bridge
