#pragma once
// The interface command table: 87 named commands with JSON arguments, answered with a JSON
// result or an error value. Callable without a window; the shell's bridge, the test driver and
// the end-to-end tests all come through here.
//
//   auto ctx = std::make_shared<app::Context>();
//   ctx->state.manage(level_slot);                      // managed state, by type
//   bool known = app::invoke_handler(ctx, "list_tables", {R"({"connectionId":"c1"})"},
//                                    [](app::Answer a) { /* a.ok, a.json */ });
//   app::Answer a = app::invoke(ctx, "format_sql", R"({"sql":"select 1"})");   // waits
//
// Answers: `ok` with the result's JSON text ("null" when there is none), or not `ok` with the
// error value: the AppError wire form {"kind":..,"message":..}, a plain JSON string for the six
// commands that reject with text, and plain strings for the shell's own failures:
//   "Command {} not found"
//   "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   "invalid args `{key}` for command `{cmd}`: <the JSON reader's message>"
//   "state not managed for field `{key}` on command `{cmd}`; ..."
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "events.hpp"

namespace vellumdock::runtime {
class Runtime;
}

namespace vellumdock::app {

struct Answer {
  bool ok = false;
  std::string json;
};

// Called exactly once per recognised invocation, from any thread.
using Resolver = std::function<void(Answer)>;

// The arguments: a JSON object's text (empty means {}), or a raw byte payload, which commands
// with interface arguments refuse.
struct Payload {
  std::string json;
  bool bytes = false;
};

struct Context {
  ManagedState state;
  AppHandlePtr app;                      // handed to commands under the key "app"; null headless
  runtime::Runtime* runtime = nullptr;   // where asynchronous commands run; null: the global one
};

// Returns false, answering nothing, when `name` is none of the commands (exact, case-sensitive).
// A synchronous command answers before this returns; an asynchronous one from a task.
bool invoke_handler(const std::shared_ptr<Context>& ctx, std::string_view name, Payload args,
                    Resolver resolve);

// invoke_handler, waiting for the answer; an unknown name answers "Command {} not found". Do not
// call it from a worker thread of the context's runtime.
Answer invoke(const std::shared_ptr<Context>& ctx, std::string_view name, std::string_view args_json);
// The same on the process-wide default context.
Answer invoke(std::string_view name, std::string_view args_json);
const std::shared_ptr<Context>& default_context();

// The 87 names, in table order, and which of them run synchronously.
std::vector<std::string_view> command_names();
bool is_sync_command(std::string_view name);

std::string not_found_text(std::string_view name);

}  // namespace vellumdock::app
