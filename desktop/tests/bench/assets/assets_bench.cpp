// Serving the application's pages from the compiled-in store: per request cost, decompression
// throughput and the cost of handing the store over at start-up.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <algorithm>
#include <string>

#include "context/app_context.hpp"
#include "context/app_serving.hpp"

namespace corvane_windows {
namespace {

// Picks the entry with the largest stored body, which is the compressed form, not the served size.
// The store must hold at least one asset, since dereferencing the end of an empty range is
// undefined.
const AssetEntry& largest_asset(const AssetStore& store) {
  return *std::max_element(
      store.assets.begin(), store.assets.end(),
      [](const AssetEntry& a, const AssetEntry& b) { return a.body.size() < b.body.size(); });
}

// About 2 MiB of script-like text from a fixed vocabulary, compressed like the real store.
const std::vector<unsigned char>& synthetic_body(size_t* original_size) {
  // Both statics are set once, on the first call, and shared by every later run; size is written
  // inside the lambda before the body is returned.
  static size_t size = 0;
  static const std::vector<unsigned char> body = [] {
    static const char* const words[] = {
        "const ", "let ",    "function ", "return ", "this.",     "await ", "=> ",    "{ ",
        "} ",     "(",       ")",         ";\n",     "value",     "state",  "render", "props",
        "index",  "item",    "0",         "1",       "\"label\"", "if ",    "else ",  "for ",
        ".map",   ".filter", " = ",       " + ",     ", ",        "null"};
    std::string text;
    // A fixed seed with this linear congruential step gives the same text on every run. The word
    // comes from the seed's upper bits. When the lowest byte is below 6, about 6 times in 256, a
    // name numbered from 0 to 996 is added.
    std::uint32_t seed = 12345;
    // 2u << 20 is 2 MiB; the loop stops only after passing it, so the text ends slightly longer.
    while (text.size() < (2u << 20)) {
      seed = seed * 1664525u + 1013904223u;
      text += words[(seed >> 16) % std::size(words)];
      if ((seed & 0xff) < 6) text += "name" + std::to_string(seed % 997);
    }
    size = text.size();
    // The buffer starts at Brotli's worst-case bound; the call lowers written to the bytes
    // actually produced, and the resize trims the buffer to that length.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
    size_t written = out.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &written, out.data());
    out.resize(written);
    return out;
  }();
  *original_size = size;
  return body;
}

// Times producing a whole store value per iteration, the cost paid once at start-up.
void BM_StoreHandOver(benchmark::State& state) {
  for (auto _ : state) {
    AssetStore store = compiled_asset_store();
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_StoreHandOver);

void BM_ServeEntryPage(benchmark::State& state) {
  const AssetStore store = compiled_asset_store();
  const std::string policy = app_content_security_policy();
  size_t bytes = 0;
  for (auto _ : state) {
    AppResponse response = serve_app_request(store, policy, "/");
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServeEntryPage)->Unit(benchmark::kMicrosecond);

void BM_ServeLargestAsset(benchmark::State& state) {
  const AssetStore store = compiled_asset_store();
  const std::string policy = app_content_security_policy();
  const std::string key(largest_asset(store).key);
  size_t bytes = 0;
  for (auto _ : state) {
    AppResponse response = serve_app_request(store, policy, key);
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetLabel(key);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

// Decompression alone, MB/s of output.
void BM_DecompressLargestAsset(benchmark::State& state) {
  const AssetStore store = compiled_asset_store();
  const std::string key(largest_asset(store).key);
  size_t bytes = 0;
  for (auto _ : state) {
    // The result is dereferenced without a check because the key was taken from this same store;
    // bytes sums the decompressed sizes.
    auto body = get_asset(store, key);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(key);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecompressLargestAsset)->Unit(benchmark::kMicrosecond);

// A bundle of the size real front ends ship, for a throughput figure beyond our small sample.
void BM_ServeSyntheticBundle(benchmark::State& state) {
  size_t original = 0;
  const std::vector<unsigned char>& body = synthetic_body(&original);
  // A one-entry store around the synthetic body, with both other members empty, served with an
  // empty policy.
  const AssetEntry entries[] = {{"/assets/bundle.js", body}};
  const AssetStore store{entries, {}, {}};
  size_t bytes = 0;
  for (auto _ : state) {
    AppResponse response = serve_app_request(store, "", "/assets/bundle.js");
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  // The label puts the decompressed size beside the compressed one.
  state.SetLabel(std::to_string(original) + " bytes from " + std::to_string(body.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServeSyntheticBundle)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane_windows

BENCHMARK_MAIN();
