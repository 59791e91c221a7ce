#pragma once
// How a command of the table is declared: its name, the function that serves it and where each
// of its parameters comes from, in the order the function takes them. The lines live in their
// group's file, src/commands/<group>.cpp (see commands/table.hpp).
//
//   sync_command("format_sql", commands::query::format_sql, arg<std::string>("sql"))
//   async_command("list_tables", commands::schema::list_tables, state<db::ConnectionManager>("manager"),
//                 arg<std::string>("connectionId"), opt<std::string>("schema"))
//
// Sources: arg<T>(key) a required interface argument, opt<T>(key) an optional one (absent or
// null gives none), state<T>(key) the managed state of type T (a std::shared_ptr<T>),
// app_handle() the application handle (an AppHandlePtr, null headless). Parameters are read in
// order and reading stops at the first that fails. The function answers with
//   Result<T> / Result<void>            AppError wire form on failure
//   std::expected<T, std::string>       a plain JSON string on failure
//   T / void                            never fails
// or, for async_command, an awaitable of one of these (a plain value is taken as well).
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"

namespace vellumdock::app {

using Json = nlohmann::ordered_json;

// One invocation's argument sources.
struct Call {
  std::string command;
  std::shared_ptr<Context> ctx;
  Json args;               // the parsed object
  // The same text as the codec parsed it, every member kept: typed arguments are read from it
  // as a document, so a member given twice inside one keeps its last occurrence.
  std::shared_ptr<const codec::Node> args_node;
  bool bytes = false;      // the payload was raw bytes
  std::string args_error;  // the payload was not a JSON object
};

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view key, std::string_view command);
std::string bytes_payload_text(std::string_view key, std::string_view command);
std::string missing_state_text(std::string_view key, std::string_view command);

// A JSON string's text.
std::string json_string(std::string_view text);

template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
};
template <class T>
struct Opt {
  using value_type = std::optional<T>;
  std::string_view key;
};
template <class T>
struct StateOf {
  using value_type = std::shared_ptr<T>;
  std::string_view key;
};
struct AppOf {
  using value_type = AppHandlePtr;
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr Opt<T> opt(std::string_view key) {
  return {key};
}
template <class T>
constexpr StateOf<T> state(std::string_view key) {
  return {key};
}
constexpr AppOf app_handle() { return {}; }

namespace detail {

using Read = std::expected<const Json*, std::string>;  // null: absent

// The member `key` of the arguments, or the shell's failure text.
Read find_arg(const Call& call, std::string_view key);
// The parsed node of the member `key` (its last occurrence, as `args` holds it); null without one.
const codec::Node* find_arg_node(const Call& call, std::string_view key);

template <class T>
std::expected<T, std::string> convert(const Call& call, std::string_view key, const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else {
    const codec::Node* node = find_arg_node(call, key);
    auto decoded = node ? codec::read<T>(*node, codec::Mode::Document) : codec::from_json_value<T>(value);
    if (!decoded) return std::unexpected(invalid_args_text(key, call.command, decoded.error().message()));
    return std::move(*decoded);
  }
}

template <class T>
std::expected<T, std::string> read(const Call& call, const Arg<T>& spec) {
  auto found = find_arg(call, spec.key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(invalid_args_text(spec.key, call.command, missing_key_text(spec.key, call.command)));
  return convert<T>(call, spec.key, **found);
}

template <class T>
std::expected<std::optional<T>, std::string> read(const Call& call, const Opt<T>& spec) {
  auto found = find_arg(call, spec.key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || (*found)->is_null()) return std::optional<T>{};
  auto value = convert<T>(call, spec.key, **found);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> read(const Call& call, const StateOf<T>& spec) {
  auto value = call.ctx->state.get<T>();
  if (!value) return std::unexpected(missing_state_text(spec.key, call.command));
  return value;
}

inline std::expected<AppHandlePtr, std::string> read(const Call& call, const AppOf&) { return call.ctx->app; }

// Reads every source in order, stopping at the first failure.
template <class... S>
std::expected<std::tuple<typename S::value_type...>, std::string> read_all(const Call& call, const S&... specs) {
  const auto spec_list = std::tie(specs...);
  std::tuple<std::optional<typename S::value_type>...> slots;
  std::optional<std::string> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (failure) return;
          auto value = read(call, std::get<I>(spec_list));
          if (value) {
            std::get<I>(slots).emplace(std::move(*value));
          } else {
            failure = std::move(value.error());
          }
        }(),
        ...);
  }(std::index_sequence_for<S...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply([](auto&... slot) { return std::tuple<typename S::value_type...>(std::move(*slot)...); },
                    slots);
}

template <class T>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;

template <class T>
inline constexpr bool is_awaitable_v = false;
template <class T>
inline constexpr bool is_awaitable_v<boost::asio::awaitable<T>> = true;

template <class T>
std::string result_json(const T& value) {
  return codec::to_json(value);
}
// Results handed over: their rows text is not copied again.
inline std::string result_json(std::vector<db::types::QueryResult>&& results) {
  return db::types::to_compact_json(std::move(results));
}

inline Answer error_answer(const db::types::AppError& e) { return {false, e.wire_json()}; }
inline Answer error_answer(const std::string& text) { return {false, json_string(text)}; }

// The answer for what a command function returned.
template <class R>
Answer answer_of(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_expected_v<V>) {
    if (!r) return error_answer(r.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return {true, "null"};
    } else {
      return {true, result_json(*std::forward<R>(r))};
    }
  } else {
    return {true, result_json(std::forward<R>(r))};
  }
}

template <class F, class Args>
Answer call_sync(const F& fn, Args&& args) {
  using R = decltype(std::apply(fn, std::forward<Args>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::forward<Args>(args));
    return {true, "null"};
  } else {
    return answer_of(std::apply(fn, std::forward<Args>(args)));
  }
}

// An answer already known, as an awaitable.
boost::asio::awaitable<Answer> ready_answer(Answer answer);

// Awaits a command function's task and answers with its result; `keep` lives until it ends.
template <class V>
boost::asio::awaitable<Answer> answer_when_done([[maybe_unused]] std::shared_ptr<void> keep,
                                                boost::asio::awaitable<V> op) {
  if constexpr (std::is_void_v<V>) {
    co_await std::move(op);
    co_return Answer{true, "null"};
  } else {
    co_return answer_of(co_await std::move(op));
  }
}

}  // namespace detail

using SyncHandler = std::function<Answer(const Call&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Answer>(std::shared_ptr<const Call>)>;

struct Command {
  std::string_view name;
  SyncHandler sync;    // set for synchronous commands
  AsyncHandler async;  // set for asynchronous commands
};

template <class F, class... S>
Command sync_command(std::string_view name, F fn, S... specs) {
  return {name,
          [fn = std::move(fn), specs...](const Call& call) -> Answer {
            auto args = detail::read_all(call, specs...);
            if (!args) return detail::error_answer(args.error());
            return detail::call_sync(fn, std::move(*args));
          },
          {}};
}

// Asynchronous commands share the coroutines below (one per result type) instead of each being a
// coroutine of its own: a command reads its arguments and calls its function directly.
template <class F, class... S>
Command async_command(std::string_view name, F fn, S... specs) {
  using R = std::invoke_result_t<F&, typename S::value_type...>;
  return {name,
          {},
          [fn = std::move(fn), specs...](std::shared_ptr<const Call> call) -> boost::asio::awaitable<Answer> {
            auto args = detail::read_all(*call, specs...);
            if (!args) return detail::ready_answer(detail::error_answer(args.error()));
            if constexpr (detail::is_awaitable_v<R>) {
              // The task may refer to its arguments until it ends.
              auto held = std::make_shared<typename decltype(args)::value_type>(std::move(*args));
              auto op = std::apply(fn, std::move(*held));
              return detail::answer_when_done(std::move(held), std::move(op));
            } else {
              return detail::ready_answer(detail::call_sync(fn, std::move(*args)));
            }
          }};
}

}  // namespace vellumdock::app
