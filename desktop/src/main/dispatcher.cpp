#include "main/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "main/caller_guard.hpp"
#include "main/command_args.hpp"

namespace corvane_windows {

namespace {

// One row per command whose body exists. A name with no row answers "not found" through the
// shell, as does `close_login`, which the access tables grant but which has no handler.
constexpr std::array<CommandRow, 0> command_table{};

constexpr bool ordered_by_name_length(std::span<const CommandRow> table) {
  return std::is_sorted(table.begin(), table.end(), [](const CommandRow& a, const CommandRow& b) {
    return a.name.size() < b.name.size();
  });
}
static_assert(ordered_by_name_length(command_table), "keep rows grouped by name length");

}  // namespace

std::span<const CommandRow> host_commands() {
  return command_table;
}

bool dispatch_from(std::span<const CommandRow> table, shell::Invoke invoke) {
  // Only rows of the name's length can match; within them the first equal name wins.
  const auto bucket = std::equal_range(
      table.begin(), table.end(), invoke.command.size(), [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, CommandRow>) {
          return a.name.size() < b;
        } else {
          return a < b.name.size();
        }
      });
  const auto row = std::find_if(bucket.first, bucket.second,
                                [&](const CommandRow& r) { return r.name == invoke.command; });
  if (row == bucket.second) return false;
  if (row->run == CommandRun::task) {
    shell::spawn_async_command(std::move(invoke),
                               [handle = row->handle](shell::Invoke task) { handle(task); });
  } else {
    row->handle(invoke);
  }
  return true;
}

bool dispatch_command(shell::Invoke invoke) {
  return dispatch_from(host_commands(), std::move(invoke));
}

}  // namespace corvane_windows
