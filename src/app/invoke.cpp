/*
 * Runs a named command and delivers its answer through a resolver. invoke_handler looks the name
 * up, turns the payload into a Call and runs the command either on the calling thread or as a task
 * on the context's runtime. Payload errors are only recorded in the Call; they surface when
 * find_arg is asked for a key, so a command that reads no arguments still runs. The blocking
 * invoke is built on the same path, with a promise as the resolver.
 */
#include "app/invoke.hpp"

#include <exception>
#include <future>
#include <unordered_map>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vellumdock::app {
namespace {

// The keys are views and the values pointers into command_table(), which is built once and never
// changed, so both stay valid. If two commands shared a name, emplace would keep the first.
const std::unordered_map<std::string_view, const Command*>& by_name() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const Command& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  return map;
}

std::shared_ptr<Call> make_call(const Command& cmd, const std::shared_ptr<Context>& ctx, Payload args) {
  auto call = std::make_shared<Call>();
  call->command = std::string(cmd.name);
  call->ctx = ctx;
  call->bytes = args.bytes;
  if (args.bytes) return call;
  if (args.json.empty()) {
    call->args = Json::object();
    return call;
  }
  // The codec parse decides whether the text is valid and supplies the message. The second parse
  // does not throw: a failure there gives a discarded value, which is_object() rejects along with
  // valid text such as `[1]`.
  if (auto parsed = codec::parse_json(args.json); !parsed) {
    call->args_error = parsed.error().message();
  } else {
    call->args = Json::parse(args.json, nullptr, false);
    if (!call->args.is_object()) call->args_error = "the arguments are not a JSON object";
    call->args_node = std::make_shared<const codec::Node>(std::move(*parsed));
  }
  return call;
}

Answer failed(std::string_view command, std::string_view what) {
  return {false, json_string(fmt::format("command {} failed: {}", command, what))};
}

// Answers exactly once: a task that ends without answering (destroyed with its runtime) still
// gets an answer.
class Pending {
 public:
  Pending(Resolver resolve, std::string command) : resolve_(std::move(resolve)), command_(std::move(command)) {}
  ~Pending() {
    if (resolve_) resolve_(failed(command_, "the command did not complete"));
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void answer(Answer a) {
    // The exchange empties resolve_ before the call, so neither a second answer nor the destructor
    // can call it again.
    if (auto r = std::exchange(resolve_, nullptr)) r(std::move(a));
  }

 private:
  Resolver resolve_;
  std::string command_;
};

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_text(std::string_view key, std::string_view command) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view key, std::string_view command) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_state_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. The state must be registered before the command is used",
      key, command);
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string json_string(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

namespace detail {

const codec::Node* find_arg_node(const Call& call, std::string_view key) {
  if (!call.args_node || call.args_node->type() != codec::Node::Type::Map) return nullptr;
  const auto& entries = call.args_node->as<codec::Node::Map>();
  // Searching from the back finds the last occurrence: for `{"a":1,"a":2}` the key `a` gives the
  // node holding 2.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key.type() == codec::Node::Type::String && it->key.as<std::string>() == key) return &it->value;
  }
  return nullptr;
}

Read find_arg(const Call& call, std::string_view key) {
  // The payload checks must come before the lookup, because in both cases `args` may not be an
  // object and find could not tell a bad payload from an absent key.
  if (call.bytes) return std::unexpected(invalid_args_text(key, call.command, bytes_payload_text(key, call.command)));
  if (!call.args_error.empty()) return std::unexpected(invalid_args_text(key, call.command, call.args_error));
  auto it = call.args.find(key);
  if (it == call.args.end()) return nullptr;
  // Points into call.args, so the result is valid only while the Call lives and is not changed.
  return &*it;
}

boost::asio::awaitable<Answer> ready_answer(Answer answer) { co_return answer; }

}  // namespace detail

bool invoke_handler(const std::shared_ptr<Context>& ctx, std::string_view name, Payload args, Resolver resolve) {
  const auto& table = by_name();
  const auto found = table.find(name);
  if (found == table.end()) return false;
  const Command& cmd = *found->second;
  auto call = make_call(cmd, ctx, std::move(args));

  if (cmd.sync) {
    Answer answer;
    try {
      answer = cmd.sync(*call);
    } catch (const std::exception& e) {
      answer = failed(cmd.name, e.what());
    }
    // Outside the try block, so an exception thrown by the resolver is not taken for a failure of
    // the command and answered a second time.
    resolve(std::move(answer));
    return true;
  }

  auto pending = std::make_shared<Pending>(std::move(resolve), call->command);
  runtime::Runtime& rt = ctx->runtime ? *ctx->runtime : runtime::Runtime::global();
  // `cmd` can be captured by reference because the table outlives the task. `call` and `pending`
  // are shared: if the task is destroyed early, releasing the last hold on `pending` sends the
  // fallback answer.
  runtime::spawn(rt, [&cmd, call = std::shared_ptr<const Call>(std::move(call)), pending]() -> boost::asio::awaitable<void> {
    std::optional<Answer> answer;
    std::string error;
    try {
      answer = co_await cmd.async(call);
    } catch (const std::exception& e) {
      error = e.what();
    }
    pending->answer(answer ? std::move(*answer) : failed(cmd.name, error));
  });
  return true;
}

Answer invoke(const std::shared_ptr<Context>& ctx, std::string_view name, std::string_view args_json) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  // std::function needs a copyable target and a promise can only be moved, so the resolver holds
  // it through a shared_ptr.
  auto done = std::make_shared<std::promise<Answer>>(std::move(promise));
  if (!invoke_handler(ctx, name, Payload{std::string(args_json)}, [done](Answer a) { done->set_value(std::move(a)); })) {
    return {false, json_string(not_found_text(name))};
  }
  return future.get();
}

const std::shared_ptr<Context>& default_context() {
  static const auto ctx = std::make_shared<Context>();
  return ctx;
}

Answer invoke(std::string_view name, std::string_view args_json) { return invoke(default_context(), name, args_json); }

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command& c : command_table()) names.push_back(c.name);
  return names;
}

bool is_sync_command(std::string_view name) {
  const auto found = by_name().find(name);
  return found != by_name().end() && static_cast<bool>(found->second->sync);
}

}  // namespace vellumdock::app
