// Throughput of the JSON check that gates every agent line, and of the full reader, on a typical
// small frame and on a large document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.hpp"

namespace corvane_windows {
namespace {

// About 1 KiB: the shape of an agent event with some prose, escapes, non-ASCII and numbers.
std::string agent_frame() {
  // The raw text stops inside the open "padding" string; the loop fills it with 'x' up to 1022
  // bytes, so the frame comes to exactly 1024 bytes as long as the fixed part stays under 1022.
  std::string text =
      R"({"t":"event","id":"run-7f3a9c2e-5d41-4b8e-9a60-0c1f2e3d4b5a","seq":18342,)"
      R"("payload":{"kind":"tool_output","tool":"shell","exit":0,"elapsed":1.283,)"
      R"("text":"Compiling 14 files\u2026\n  src/main.cpp: ok\n  src/io.cpp: ok\n)"
      R"(warning: unused variable \u0027x\u0027 [-Wunused]\n\tat line 42, column 7\n)"
      R"(Résumé of changes: 3 files changed, 128 insertions(+), 17 deletions(-)\n",)"
      R"("items":[{"path":"desktop/src/common/json.cpp","lines":[12,48,96,211],"ok":true},)"
      R"({"path":"desktop/src/main/main.cpp","lines":[3,5],"ok":false,"note":null}],)"
      R"("scores":[0.125,0.5,0.875,1e-3,-2.5e2,3.14159265358979],)"
      R"("meta":{"host":"workbench","user":"\u00e9lise","tags":["build","ci","fast"],)"
      R"("started":"2026-12-13T13:53:02Z","retries":0}},"padding":")";
  while (text.size() < 1022) text += 'x';
  // Closes the padding string and then the top-level object.
  text += "\"}";
  return text;
}

// 16 MiB: one long string of mixed prose, then arrays of integers and decimals.
std::string large_document() {
  // 16 << 20 is 16,777,216 bytes.
  constexpr std::size_t target = std::size_t{16} << 20;
  std::string text = R"({"log":")";
  // In the JSON text, \\n and \\\"q\\\" become the escapes \n and \"q\", and the \xC3\xA9 and
  // \xE2\x82\xAC bytes are UTF-8, so every repetition stays a valid string body.
  const std::string prose =
      "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 \xE2\x82\xAC 42 \\n\\t \\\"q\\\" ";
  while (text.size() < target / 2) text += prose;
  text += R"(","integers":[)";
  unsigned state = 12345;
  // Appends integers until the text reaches three quarters of the target, overshooting by at most
  // one number and its comma.
  for (int i = 0; text.size() < target * 3 / 4; ++i) {
    // A fixed-seed linear congruential step with unsigned wraparound, so every run builds the same
    // text.
    state = state * 1103515245U + 12345U;
    if (i != 0) text += ',';
    // state >> 8 lies in [0, 2^24), so subtracting 2^22 gives values from -4194304 to 12582911,
    // including negatives.
    text += std::to_string(static_cast<int>(state >> 8) - (1 << 22));
  }
  text += R"(],"decimals":[)";
  char number[32];
  // Stopping 64 bytes short leaves room for the last short "%.6g" number and the closing "]}"
  // within 16 MiB.
  for (int i = 0; text.size() < target - 64; ++i) {
    state = state * 1103515245U + 12345U;
    if (i != 0) text += ',';
    // state / 3.7e6 lies roughly between 0 and 1161, so for example "%.6g" prints "1160.77", which
    // fits easily in the 32-byte buffer.
    std::snprintf(number, sizeof number, "%.6g", static_cast<double>(state) / 3.7e6);
    text += number;
  }
  text += "]}";
  return text;
}

const std::string& frame() {
  // The text is built once, on first use, before any timed loop, so generating it never counts in
  // a measurement.
  static const std::string text = agent_frame();
  return text;
}
const std::string& large() {
  static const std::string text = large_document();
  return text;
}

void check_valid(benchmark::State& state, const std::string& text) {
  // Skipping before the loop means no iterations run, so an invalid input cannot report a rate.
  if (!validate_json(text).ok()) state.SkipWithError("benchmark input is not valid JSON");
}

void validate(benchmark::State& state, const std::string& text) {
  check_valid(state, text);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    auto status = validate_json(text);
    // Keeps the result alive so the compiler cannot drop the call.
    benchmark::DoNotOptimize(status);
  }
  // The product is formed in 64 bits, so the byte rate stays exact for the 16 MiB document.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void parse(benchmark::State& state, const std::string& text) {
  check_valid(state, text);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    auto value = parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// nlohmann's own reader on the same text, for scale.
void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ValidateFrame(benchmark::State& state) {
  validate(state, frame());
}
void BM_ParseFrame(benchmark::State& state) {
  parse(state, frame());
}
void BM_NlohmannParseFrame(benchmark::State& state) {
  nlohmann_parse(state, frame());
}
void BM_ValidateLarge(benchmark::State& state) {
  validate(state, large());
}
void BM_ParseLarge(benchmark::State& state) {
  parse(state, large());
}
void BM_NlohmannParseLarge(benchmark::State& state) {
  nlohmann_parse(state, large());
}

BENCHMARK(BM_ValidateFrame);
BENCHMARK(BM_ParseFrame);
BENCHMARK(BM_NlohmannParseFrame);
// One pass over 16 MiB takes milliseconds, so these results are reported in that unit.
BENCHMARK(BM_ValidateLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseLarge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane_windows

BENCHMARK_MAIN();
