// The compiled-in store of the workbench front end: every file of the front-end build, Brotli
// compressed, keyed by its path ("/index.html", "/assets/app.js"), with the policy hash sources of
// its scripts. The tables are static and read-only; a store record only refers to them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane_windows {

enum class CspHashKind { script, style };

// A policy source such as "'sha256-<base64 digest>'", ready to append to a directive.
struct CspHashSource {
  CspHashKind kind = CspHashKind::script;
  std::string_view text;
};

// One stored file: its key and its body exactly as stored (one Brotli stream).
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> body;
};

// The sources of one HTML page's own inline scripts and styles, in page order.
struct PageHashes {
  std::string_view page_key;
  std::span<const CspHashSource> sources;
};

// References to the static tables. `assets` and `page_hashes` are sorted by key (byte order) so
// that lookups can bisect; copying the record copies three spans and nothing else.
struct AssetStore {
  std::span<const AssetEntry> assets;
  std::span<const CspHashSource> script_hashes;
  std::span<const PageHashes> page_hashes;
};

// The store of the front end compiled into this executable (generated at build time).
AssetStore compiled_asset_store();

// The shell's set-up call for the store; the store needs none.
void setup_assets(const AssetStore& store);

// The file under `key`, decompressed; nothing when the key is absent or its body is damaged.
std::optional<std::vector<std::uint8_t>> get_asset(const AssetStore& store, std::string_view key);

// Every entry in table order, bodies still compressed and not copied.
std::span<const AssetEntry> list_assets(const AssetStore& store);

// The script sources of the whole store, then the page's own sources when `page_key` is a page.
std::vector<CspHashSource> page_csp_hashes(const AssetStore& store, std::string_view page_key);

}  // namespace corvane_windows
