// The access check per page command, over the product's 114 granted names, beside an anchor: a
// bare lookup of the name in an ordered set of the same 114 names, which any check by exact name
// has to pay.
#include <benchmark/benchmark.h>

#include <optional>
#include <set>
#include <string>

#include "context/access_tables.hpp"
#include "shell/core/shell_core.hpp"

namespace corvane_windows::shell {
namespace {

const AccessAuthority& product_tables() {
  static const AccessAuthority tables = build_access_authority().value();
  return tables;
}

void check_command(benchmark::State& state, const char* command, const char* label,
                   const char* page_text) {
  const AccessAuthority& tables = product_tables();
  const Url page = parse_url(page_text).value();
  const std::string name = command;
  const std::string webview = label;
  for (auto _ : state) {
    // As the intake does it: the caller record is made per call.
    AccessCaller caller{webview, &page,
                        [&webview]() -> std::optional<std::string> { return webview; }};
    bool allowed = access_allows(tables, name, caller);
    benchmark::DoNotOptimize(allowed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void anchor_name_lookup(benchmark::State& state, const char* command) {
  std::set<std::string, std::less<>> names;
  for (const auto& [name, grants] : product_tables().allowed_commands) names.insert(name);
  const std::string name = command;
  for (auto _ : state) {
    bool found = names.contains(name);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(anchor_name_lookup, granted, "preview_document_close");
BENCHMARK_CAPTURE(check_command, granted_app_command, "preview_document_close", "main",
                  "bench://localhost/index.html");
BENCHMARK_CAPTURE(check_command, granted_twice, "window.is_focused", "main",
                  "bench://localhost/index.html");
BENCHMARK_CAPTURE(check_command, unknown_name, "preview_document_closer", "main",
                  "bench://localhost/index.html");
BENCHMARK_CAPTURE(check_command, other_web_view, "agent_start", "browser-0123456789",
                  "https://example.com/");
BENCHMARK_CAPTURE(check_command, remote_page_in_main, "agent_start", "main",
                  "http://bench.localhost:8080/");

}  // namespace
}  // namespace corvane_windows::shell

BENCHMARK_MAIN();
