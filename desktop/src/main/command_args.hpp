// Taking a command's arguments from its invoke and answering it with a body's result. A command
// row names its arguments as a list of specs; they are taken in that order and the first that
// cannot be taken rejects the call with the shell's text, before the body runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/api.hpp"

namespace corvane_windows {

// A member of the arguments object that must be a JSON string.
struct StringArg {
  using type = std::string;
  std::string_view key;
};
// A member that must be a JSON number (integers included); it arrives as a double.
struct NumberArg {
  using type = double;
  std::string_view key;
};
// A member that must be JSON true or false.
struct BoolArg {
  using type = bool;
  std::string_view key;
};
// The application handle; the page does not send it.
struct AppArg {
  using type = shell::AppHandle;
};
// A managed state; the page does not send it.
template <typename State>
struct StateArg {
  using type = std::shared_ptr<State>;
};

inline Result<std::string> take_arg(const shell::Invoke& invoke, const StringArg& spec) {
  return shell::command_arg_string(invoke, spec.key);
}
inline Result<double> take_arg(const shell::Invoke& invoke, const NumberArg& spec) {
  return shell::command_arg_number(invoke, spec.key);
}
inline Result<bool> take_arg(const shell::Invoke& invoke, const BoolArg& spec) {
  return shell::command_arg_bool(invoke, spec.key);
}
inline Result<shell::AppHandle> take_arg(const shell::Invoke& invoke, const AppArg&) {
  return invoke.app;
}
template <typename State>
Result<std::shared_ptr<State>> take_arg(const shell::Invoke& invoke, const StateArg<State>&) {
  return shell::managed_state<State>(invoke.app);
}

// Every argument of `specs` in order, or the error of the first one that cannot be taken; the
// ones after it are not looked at.
template <typename... Specs>
Result<std::tuple<typename Specs::type...>> take_command_args(const shell::Invoke& invoke,
                                                              const Specs&... specs) {
  std::optional<Error> failure;
  auto take_one = [&](const auto& spec) {
    using Value = typename std::decay_t<decltype(spec)>::type;
    std::optional<Value> value;
    if (failure) return value;
    auto taken = take_arg(invoke, spec);
    if (taken) {
      value.emplace(std::move(taken).value());
    } else {
      failure = std::move(taken).take_error();
    }
    return value;
  };
  // A braced list evaluates its elements left to right, which keeps the row order.
  std::tuple<std::optional<typename Specs::type>...> taken{take_one(specs)...};
  if (failure) return std::move(*failure);
  return std::apply(
      [](auto&... value) { return std::tuple<typename Specs::type...>{std::move(*value)...}; },
      taken);
}

inline void reject_with_text(shell::Invoke& invoke, std::string text) {
  shell::invoke_reject(invoke, Json(std::move(text)));
}

// Answers with a body's result: null for a body without a value, otherwise the value as JSON
// (the generation as an unsigned integer, an identifier as a string); an error as its text.
inline void answer_command(shell::Invoke& invoke, Status result) {
  if (!result) return reject_with_text(invoke, std::move(result).take_error().text);
  shell::invoke_resolve(invoke, Json(nullptr));
}
template <typename T>
void answer_command(shell::Invoke& invoke, Result<T> result) {
  if (!result) return reject_with_text(invoke, std::move(result).take_error().text);
  shell::invoke_resolve(invoke, Json(std::move(result).value()));
}

// Takes the calling web view and the row's arguments, runs the body and answers the call.
template <typename Body, typename... Specs>
void run_command(shell::Invoke& invoke, Body body, const Specs&... specs) {
  auto args = take_command_args(invoke, specs...);
  if (!args) return reject_with_text(invoke, std::move(args).take_error().text);
  const shell::WebviewHandle caller = invoke.webview;
  answer_command(
      invoke,
      std::apply([&](auto&... value) { return body(caller, std::move(value)...); }, args.value()));
}

}  // namespace corvane_windows
