/*
 * Tests the asset store in two ways: against the generated fixture site, and against small stores
 * built here from bodies compressed by the local brotli helper. The fixture tests check key lookup
 * and order, the store-wide script hash list, per-page inline hashes, and that listing hands out
 * the static tables by reference. The hand-made stores check that get_asset returns the decoded
 * file only for a complete compressed stream, and that it copes with output far larger than the
 * stored bytes.
 */
#include "context/asset_store.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace corvane_windows {
namespace {

namespace fs = std::filesystem;

// Root of the fixture site on disk, taken from a build-time definition so the tests can compare
// stored bodies with the real files.
const fs::path fixture_site = CORVANE_FIXTURE_SITE;

// Compresses text at quality 5 with the default window, as one whole stream; the buffer is the
// encoder's worst-case bound plus slack so the call has room for any input.
std::vector<unsigned char> brotli(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize below keeps.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Sorting the files and comparing index by index requires the listing to hold exactly these keys,
// with none extra, in the same order.
TEST(AssetStore, HoldsEveryFileOfTheSiteByKey) {
  const AssetStore store = fixture_asset_store();
  auto files = test::site_files(fixture_site);
  // Pairs sort by their key string first, and std::string compares character by character, which
  // gives the byte order the table is expected to keep.
  std::sort(files.begin(), files.end());
  const std::span<const AssetEntry> entries = list_assets(store);
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].key, files[i].first) << "table order is byte order of the keys";
    const auto body = get_asset(store, files[i].first);
    ASSERT_TRUE(body.has_value()) << files[i].first;
    EXPECT_EQ(test::as_text(*body), test::read_file(files[i].second)) << files[i].first;
  }
  // Lookup is exact: no root or directory key, no added leading slash, no case folding and no
  // percent decoding, so "/assets/a%20b.js" misses even though "/assets/a b.js" exists.
  for (const char* absent : {"/", "", "index.html", "/INDEX.HTML", "/assets", "/assets/a%20b.js"}) {
    EXPECT_FALSE(get_asset(store, absent).has_value()) << absent;
  }
}

// Expected digests come from the four script files, including .mjs and the key with a space.
TEST(AssetStore, ScriptSourcesCoverEveryScriptFileDuplicatesIncluded) {
  const AssetStore store = fixture_asset_store();
  std::vector<std::string> expected;
  for (const char* key :
       {"/assets/a b.js", "/assets/app.js", "/assets/copy.js", "/assets/module.mjs"}) {
    expected.push_back(test::sha256_source(test::as_text(*get_asset(store, key))));
  }
  std::vector<std::string> stored;
  for (const auto& source : store.script_hashes) {
    EXPECT_EQ(source.kind, CspHashKind::script);
    // 53 is the 8 characters of "'sha256-", the 44 base64 characters of a 32-byte digest and the
    // closing quote.
    EXPECT_EQ(source.text.size(), 53u);
    stored.emplace_back(source.text);
  }
  // Both sides are sorted, so only the multiset of hashes is compared, not the order the store
  // keeps them in.
  std::sort(expected.begin(), expected.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);  // app.js and copy.js are identical and both count
}

// page_csp_hashes returns the store-wide script hashes first, in their stored order, followed by
// the inline elements of that one page.
TEST(AssetStore, PageSourcesAreTheInlineElementsTheNonceDoesNotCover) {
  const AssetStore store = fixture_asset_store();
  const std::vector<CspHashSource> index = page_csp_hashes(store, "/index.html");
  // The fixture index page contributes exactly three inline sources on top of the store-wide list.
  ASSERT_EQ(index.size(), store.script_hashes.size() + 3);
  for (size_t i = 0; i < store.script_hashes.size(); ++i) {
    EXPECT_EQ(index[i].text, store.script_hashes[i].text);
  }
  // In page order: the plain <STYLE>, the script whose nonce is the style placeholder (which
  // only style-src receives), and the plain script. Commented-out and src scripts do not count.
  const std::vector<std::pair<CspHashKind, std::string>> own = {
      {CspHashKind::style, test::sha256_source("h1{font-size:2em}")},
      {CspHashKind::script, test::sha256_source("window.b=2")},
      {CspHashKind::script, test::sha256_source("window.c=3")},
  };
  for (size_t i = 0; i < own.size(); ++i) {
    const CspHashSource& source = index[store.script_hashes.size() + i];
    EXPECT_EQ(source.kind, own[i].first) << i;
    EXPECT_EQ(source.text, own[i].second) << i;
  }
  // Pages without such inline elements, a non-HTML asset and an absent key all yield only the
  // store-wide list, so a missing page is not an error here.
  for (const char* key : {"/about.html", "/docs/index.html", "/assets/app.js", "/missing"}) {
    EXPECT_EQ(page_csp_hashes(store, key).size(), store.script_hashes.size()) << key;
  }
  // The browser hashes the text after its parser turned CR LF and lone CR into LF.
  const std::vector<CspHashSource> crlf = page_csp_hashes(store, "/crlf.html");
  // The crlf page has one inline element, and its hash must match the text with line endings
  // already turned into LF.
  ASSERT_EQ(crlf.size(), store.script_hashes.size() + 1);
  EXPECT_EQ(crlf.back().text, test::sha256_source("a=1;\nb=2;\n"));
}

TEST(AssetStore, ListingHandsOutTheStaticTablesByReference) {
  const AssetStore store = fixture_asset_store();
  const std::span<const AssetEntry> listed = list_assets(store);
  // A second fixture_asset_store call yields the same entry pointer, so a store points into static
  // tables rather than owning a copy.
  EXPECT_EQ(listed.data(), fixture_asset_store().assets.data());
  for (const AssetEntry& entry : listed) {
    // The entry's index is recovered from its distance to the start of the span, to compare its
    // body pointer with the store's own entry.
    EXPECT_EQ(entry.body.data(),
              store.assets[static_cast<size_t>(&entry - listed.data())].body.data());
    // Compressed as stored: the bytes decode to the file, they are not the file.
    EXPECT_NE(std::string(entry.body.begin(), entry.body.end()),
              test::read_file(fixture_site / entry.key.substr(1)));
  }
}

// A body counts only if it decodes as one complete stream: an empty body, bytes that are not
// brotli, a stream with a byte after its end, or one cut short each leave the key absent.
TEST(AssetStore, DamagedBodiesAreAbsent) {
  const std::string text = "export const damaged = true;\n";
  const std::vector<unsigned char> good = brotli(text);
  // Dropping the last two bytes cuts the stream before its end.
  const std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  const std::vector<unsigned char> garbage(64, 0xff);
  const std::vector<unsigned char> empty;
  const AssetEntry entries[] = {
      {"/empty.js", empty},       {"/garbage.js", garbage},     {"/good.js", good},
      {"/trailing.js", trailing}, {"/truncated.js", truncated},
  };
  // The entries are written in byte order of their keys, the order the generated tables keep; both
  // hash lists are empty.
  const AssetStore store{entries, {}, {}};
  ASSERT_TRUE(get_asset(store, "/good.js").has_value());
  EXPECT_EQ(test::as_text(*get_asset(store, "/good.js")), text);
  for (const char* key : {"/empty.js", "/garbage.js", "/trailing.js", "/truncated.js"}) {
    EXPECT_FALSE(get_asset(store, key).has_value()) << key;
  }
}

TEST(AssetStore, LargeBodiesGrowTheBufferUntilTheyFit) {
  std::string text;
  // Two hundred thousand short lines that repeat every 17, which compresses very well.
  for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i % 17) + "\n";
  const std::vector<unsigned char> body = brotli(text);
  // If the output buffer started at the stored size, a ratio above 100 would need at least seven
  // doublings, since 2^6 is 64 and 2^7 is 128.
  ASSERT_LT(body.size() * 100, text.size()) << "needs many doublings from the stored size";
  const AssetEntry entries[] = {{"/big.txt", body}};
  const auto decoded = get_asset(AssetStore{entries, {}, {}}, "/big.txt");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(test::as_text(*decoded), text);
}

}  // namespace
}  // namespace corvane_windows
