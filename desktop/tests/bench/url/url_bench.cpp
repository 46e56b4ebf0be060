// URL parses per second for typical inputs.
#include <benchmark/benchmark.h>

#include <string_view>

#include "common/url.hpp"

namespace corvane_windows {
namespace {

// Each iteration parses the whole input again. DoNotOptimize keeps the result alive so the parse
// cannot be dropped. Setting items to iterations makes the report show parses per second.
void parse_absolute(benchmark::State& state, std::string_view input) {
  for (auto _ : state) {
    Result<Url> url = parse_url(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void parse_relative(benchmark::State& state, std::string_view input) {
  // The base is parsed once, before the loop, so only resolving against it is timed. If the base
  // fails to parse, the benchmark is marked as an error instead of timing failed parses.
  const Result<Url> base = parse_url("https://example.com/docs/guide/intro.html?lang=en");
  if (!base.ok()) {
    state.SkipWithError("base does not parse");
    return;
  }
  for (auto _ : state) {
    Result<Url> url = parse_url(input, *base);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(parse_absolute, https_path_query,
                  "https://www.example.com/path/to/page.html?query=value&other=2#section");
// The literal is split after \xBC because a hex escape would otherwise take the following 'c' as
// one more hex digit.
BENCHMARK_CAPTURE(parse_absolute, idn_host,
                  "https://b\xC3\xBC"
                  "cher.example/k\xC3\xB6ln?q=1");
BENCHMARK_CAPTURE(parse_absolute, ipv6_host, "http://[2001:db8::8a2e:370:7334]:8080/index.html");
BENCHMARK_CAPTURE(parse_absolute, ipv4_host, "http://192.168.0.1/status");
BENCHMARK_CAPTURE(parse_absolute, app_scheme, "bench://bench.localhost/index.html");
BENCHMARK_CAPTURE(parse_relative, relative_path, "../api/reference.html?x=1#top");

}  // namespace
}  // namespace corvane_windows

BENCHMARK_MAIN();
