/*
 * Looks up and decompresses files of the compiled front-end store, and gathers the policy hash
 * sources for a page. Both `find_asset` and `page_csp_hashes` bisect tables that must be sorted by
 * key in byte order; a table out of order makes lookups miss entries that are present. `get_asset`
 * decompresses the found Brotli body into a fresh buffer on each call, while `list_assets` hands
 * back the table itself.
 */
#include "context/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace corvane_windows {

namespace {

// Decodes one complete Brotli stream; nothing when it is damaged, truncated or followed by
// stray bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> body) {
  // A null instance means Brotli could not allocate, so it is thrown as bad_alloc rather than
  // reported like a damaged body.
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw std::bad_alloc();
  std::vector<std::uint8_t> output;
  // Start at the stored size and double: most files need two or three rounds.
  output.resize(std::max<size_t>(body.size(), 1));
  size_t available_in = body.size();
  const std::uint8_t* next_in = body.data();
  size_t produced = 0;
  for (;;) {
    size_t available_out = output.size() - produced;
    // The resize may move the buffer, so the output pointer is rebuilt from `produced` each round
    // rather than kept.
    std::uint8_t* next_out = output.data() + produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = output.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream with input left over means stray trailing bytes, which count as damage.
      if (available_in != 0) return std::nullopt;
      output.resize(produced);
      return output;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // The decoder keeps its state and input position, so the next round resumes where this one
      // stopped.
      output.resize(output.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or the input ended before the stream did
  }
}

const AssetEntry* find_asset(const AssetStore& store, std::string_view key) {
  const auto found = std::lower_bound(
      store.assets.begin(), store.assets.end(), key,
      [](const AssetEntry& entry, std::string_view wanted) { return entry.key < wanted; });
  // lower_bound yields the first key not below the wanted one, so an absent key lands on a
  // neighbour, and the equality test rejects it.
  if (found == store.assets.end() || found->key != key) return nullptr;
  return &*found;
}

}  // namespace

void setup_assets(const AssetStore& /*store*/) {}

std::optional<std::vector<std::uint8_t>> get_asset(const AssetStore& store, std::string_view key) {
  const AssetEntry* entry = find_asset(store, key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->body);
}

std::span<const AssetEntry> list_assets(const AssetStore& store) {
  return store.assets;
}

std::vector<CspHashSource> page_csp_hashes(const AssetStore& store, std::string_view page_key) {
  // Store-wide sources come first; a key that is no page adds nothing and still gets them.
  std::vector<CspHashSource> sources(store.script_hashes.begin(), store.script_hashes.end());
  const auto page = std::lower_bound(
      store.page_hashes.begin(), store.page_hashes.end(), page_key,
      [](const PageHashes& entry, std::string_view wanted) { return entry.page_key < wanted; });
  if (page != store.page_hashes.end() && page->page_key == page_key) {
    sources.insert(sources.end(), page->sources.begin(), page->sources.end());
  }
  return sources;
}

}  // namespace corvane_windows
