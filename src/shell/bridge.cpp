/*
 * Decides which commands a window may invoke and builds or reads the text exchanged with its page.
 * page_script plants a token in the injected script, which returns it with each message;
 * parse_message drops text without that token and sorts the rest into ready, listen or command.
 * Replies travel back through encode_reply, and events through event_script, which calls a
 * function the injected script defined. No state is kept here, so the caller must hold the token
 * and give the same one to page_script and parse_message.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "shell/shell.hpp"

namespace vellumdock::shell {

// Permissions add up over every capability that lists the window, by exact label. Nothing can deny
// what another entry grants, and a command without a match is refused.
bool capability_allows(std::span<const Capability> capabilities, std::string_view window, std::string_view command) {
  const bool plugin = command.starts_with("plugin:");
  for (const auto& cap : capabilities) {
    bool for_window = false;
    for (const auto& w : cap.windows) for_window = for_window || w == window;
    if (!for_window) continue;
    for (std::string_view p : cap.permissions) {
      if (p == command) return true;
      if (p == "core:*" && !plugin) return true;
      // Only the star is cut off. "plugin:dialog|*" leaves "plugin:dialog|", which matches
      // "plugin:dialog|open" but not "plugin:dialogs|open", because the bar is still part of the
      // prefix.
      if (plugin && p.ends_with("|*") && command.starts_with(p.substr(0, p.size() - 1))) return true;
    }
  }
  return false;
}

namespace bridge {

namespace {

// Does nothing in a subframe, on a second run or without the message handler. Events without a
// listener wait under their name, at most 1000 with the oldest dropped first; listen adds its
// callback before draining them, or deliver would queue them again. A name is announced once per
// document, even if its callbacks are later removed. Ready is posted last, when both window
// properties exist.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  if (window !== window.top || window.__VELLUMDOCK__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vellumdock;
  if (!handler) return;
  const token = @TOKEN@;
  const post = (body) => handler.postMessage(JSON.stringify(body));
  const listeners = new Map();
  const held = new Map();
  const announced = new Set();
  const HELD_LIMIT = 1000;

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (set && set.size) {
      for (const callback of Array.from(set)) {
        try { callback({ event: name, payload: payload }); } catch (e) { console.error(e); }
      }
      return;
    }
    let queue = held.get(name);
    if (!queue) { queue = []; held.set(name, queue); }
    queue.push(payload);
    if (queue.length > HELD_LIMIT) queue.shift();
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('invoke: the command name must be a string');
    let text = '{}';
    let bytes = false;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      bytes = true;
    } else if (args !== undefined) {
      try { text = JSON.stringify(args); } catch (e) { return Promise.reject(String(e)); }
    }
    return post({ t: token, c: cmd, a: text, b: bytes }).then((reply) => {
      const value = JSON.parse(reply.slice(1));
      if (reply[0] === '1') return value;
      throw value;
    });
  }

  function listen(name, callback) {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(callback);
    if (!announced.has(name)) {
      announced.add(name);
      post({ t: token, listen: String(name) }).catch(() => {});
    }
    const queue = held.get(name);
    if (queue) {
      held.delete(name);
      for (const payload of queue) deliver(name, payload);
    }
    return () => { set.delete(callback); };
  }

  function dispatch(batch) {
    for (const entry of batch) {
      let payload;
      try { payload = JSON.parse(entry[1]); } catch (e) { continue; }
      deliver(entry[0], payload);
    }
  }

  Object.defineProperty(window, '__VELLUMDOCK_EVENTS__', { value: dispatch });
  Object.defineProperty(window, '__VELLUMDOCK__', { value: Object.freeze({ invoke: invoke, listen: listen }) });
  post({ t: token, ready: true });
})();
)JS";

// Gives an empty view when there is no colon or nothing before it; classify_navigation then
// refuses the address.
std::string_view scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return uri.substr(0, colon);
}

// Lowers only `a`, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

std::string page_script(std::string_view token) {
  std::string script(script_template);
  auto at = script.find("@TOKEN@");
  // 7 is the length of "@TOKEN@". quote brings its own quotation marks, so the template has none
  // around the placeholder.
  script.replace(at, 7, quote(token));
  return script;
}

std::string new_token() {
  std::random_device device;
  std::array<unsigned, 8> words{};
  for (auto& w : words) w = device();
  std::string out;
  // Padding to eight digits keeps leading zeros, so eight words give 64 characters.
  for (unsigned w : words) out += fmt::format("{:08x}", w);
  return out;
}

std::optional<Message> parse_message(std::string_view text, std::string_view token) {
  // The false argument turns parse exceptions off: bad text gives a discarded value, which is not
  // an object and so fails the next test.
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto t = body.find("t");
  if (t == body.end() || !t->is_string() || t->get_ref<const std::string&>() != token) return std::nullopt;
  Message m;
  // The forms are tried in a fixed order: ready, then listen, then command. A message that carries
  // several counts as the first that fits.
  if (auto r = body.find("ready"); r != body.end() && r->is_boolean() && r->get<bool>()) {
    m.ready = true;
    return m;
  }
  if (auto l = body.find("listen"); l != body.end() && l->is_string()) {
    m.listen = l->get<std::string>();
    // An empty event name is no listen message; the text must then qualify as a command.
    if (!m.listen.empty()) return m;
  }
  auto c = body.find("c");
  auto a = body.find("a");
  if (c == body.end() || !c->is_string() || a == body.end() || !a->is_string()) return std::nullopt;
  m.command = c->get<std::string>();
  m.args = a->get<std::string>();
  if (auto b = body.find("b"); b != body.end() && b->is_boolean()) m.bytes_payload = b->get<bool>();
  // Overrides whatever text came in "a", so a handler still finds an object to parse.
  if (m.bytes_payload) m.args = "{}";
  return m;
}

// The page cuts off the first character and parses the rest, so "null" with ok set travels as
// "1null". `json` must already be valid JSON; it is not checked here.
std::string encode_reply(bool ok, std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  out.push_back(ok ? '1' : '0');
  out.append(json);
  return out;
}

std::optional<std::string> event_refusal(std::string_view name, std::string_view payload) {
  // Explicit ASCII ranges keep the answer independent of the locale and refuse every byte of a
  // multi-byte character.
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), allowed)) {
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  }
  if (!nlohmann::json::accept(payload)) return "the event payload is not valid JSON";
  return std::nullopt;
}

std::string event_script(std::span<const std::pair<std::string, std::string>> events) {
  // The guard makes the script do nothing in a document where the bridge has not defined the
  // function.
  std::string out = "window.__VELLUMDOCK_EVENTS__&&window.__VELLUMDOCK_EVENTS__([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    out += quote(name);
    out.push_back(',');
    // The payload is quoted as a string although it is JSON already: {"n":1} travels as
    // "{\"n\":1}", and the page parses each one separately, so a bad one cannot break the whole
    // script.
    out += quote(payload);
    out.push_back(']');
  }
  out += "]);";
  return out;
}

// For the app scheme only `new_window` matters, for the external schemes only `user_gesture`. Any
// other scheme, such as file or javascript, is refused.
Navigation classify_navigation(std::string_view uri, bool new_window, bool user_gesture) {
  std::string_view scheme = scheme_of(uri);
  if (iequals(scheme, app_scheme)) return new_window ? Navigation::Refuse : Navigation::Load;
  if (iequals(scheme, "http") || iequals(scheme, "https") || iequals(scheme, "mailto")) {
    return user_gesture ? Navigation::OpenExternally : Navigation::Refuse;
  }
  return Navigation::Refuse;
}

std::string not_found_text(std::string_view command) {
  // Quoted after formatting, so quotation marks inside the command name are escaped and the reply
  // stays valid JSON.
  return quote(fmt::format("Command {} not found", command));
}

std::string not_allowed_text(std::string_view command, std::string_view window) {
  return quote(fmt::format("Command {} not allowed on window {}", command, window));
}

}  // namespace bridge
}  // namespace vellumdock::shell
