// Checks on the store generated from the real front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/app_serving.hpp"
#include "test_support.hpp"

namespace corvane_windows {
namespace {

// Treats .js and .mjs keys as scripts, the same set whose hashes the fixture store counts.
bool is_script_key(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

// Same count and the same bytes as every regular file under the front-end directory, so the
// generated store neither drops nor adds a file.
TEST(CompiledStore, HoldsTheFrontEndFilesExactly) {
  const AssetStore store = compiled_asset_store();
  auto files = test::site_files(CORVANE_FRONTEND_DIR);
  ASSERT_EQ(store.assets.size(), files.size());
  for (const auto& [key, path] : files) {
    const auto body = get_asset(store, key);
    ASSERT_TRUE(body.has_value()) << key;
    EXPECT_EQ(test::as_text(*body), test::read_file(path)) << key;
  }
  ASSERT_TRUE(get_asset(store, "/index.html").has_value());
}

TEST(CompiledStore, EveryScriptSourceIsTheDigestOfAServedScript) {
  const AssetStore store = compiled_asset_store();
  std::vector<std::string> digests;
  for (const AssetEntry& entry : list_assets(store)) {
    if (is_script_key(entry.key)) {
      digests.push_back(test::sha256_source(test::as_text(*get_asset(store, entry.key))));
    }
  }
  std::vector<std::string> sources;
  for (const CspHashSource& source : store.script_hashes) sources.emplace_back(source.text);
  std::sort(digests.begin(), digests.end());
  std::sort(sources.begin(), sources.end());
  // Without this check, the equality below would also pass for a front end with no scripts at all.
  EXPECT_FALSE(sources.empty());
  EXPECT_EQ(sources, digests);
  // A result no longer than the store-wide list means the entry page adds no inline source of its
  // own.
  EXPECT_EQ(page_csp_hashes(store, "/index.html").size(), store.script_hashes.size())
      << "the entry page has no inline element outside the nonce";
}

// The entry page loads exactly one script, a module from /assets/, which imports the rest.
TEST(CompiledStore, EntryPageLoadsOneModuleScript) {
  const std::string page = test::as_text(*get_asset(compiled_asset_store(), "/index.html"));
  std::vector<std::string> scripts;
  // Each match of "<script" is cut up to the next '>', giving just the opening tag to inspect.
  for (std::size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1)) {
    scripts.push_back(page.substr(at, page.find('>', at) + 1 - at));
  }
  ASSERT_EQ(scripts.size(), 1u) << page;
  EXPECT_NE(scripts[0].find("type=\"module\""), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[0].find("src=\"/assets/"), std::string::npos) << scripts[0];
}

TEST(CompiledStore, ListsTheStaticBodiesWithoutCopying) {
  const AssetStore store = compiled_asset_store();
  const std::span<const AssetEntry> listed = list_assets(store);
  // Pointers from two separate calls match, so both stores refer to one static table.
  EXPECT_EQ(listed.data(), compiled_asset_store().assets.data());
  for (size_t i = 0; i < listed.size(); ++i) {
    // Each body also points into the same static bytes, so listing copies nothing.
    EXPECT_EQ(listed[i].body.data(), compiled_asset_store().assets[i].body.data());
  }
}

TEST(CompiledStore, EntryPageGetsTwoStyleNoncesAndTheScriptSources) {
  const AssetStore store = compiled_asset_store();
  const AppResponse response = serve_app_request(store, app_content_security_policy(), "/");
  ASSERT_EQ(response.status, 200);
  const std::string page = test::as_text(response.body);
  // No placeholder text of the "__BENCH_" kind may survive serving.
  EXPECT_EQ(page.find("__BENCH_"), std::string::npos);
  ASSERT_EQ(response.headers.size(), 2u);
  // The second header carries the policy.
  const std::string& csp = response.headers[1].second;
  // The hashes are appended in stored order and then followed by ";", so they must close
  // script-src in that exact order.
  std::string script_src = "script-src 'self' 'unsafe-eval'";
  for (const auto& source : store.script_hashes) script_src += " " + std::string(source.text);
  EXPECT_NE(csp.find(script_src + ";"), std::string::npos) << csp;
  const size_t style = csp.find("style-src 'self' 'unsafe-inline' 'nonce-");
  ASSERT_NE(style, std::string::npos) << csp;
  const std::string style_src = csp.substr(style, csp.find(';', style) - style);
  // "style-src 'self' 'unsafe-inline' 'nonce-A' 'nonce-B'" has four spaces, so exactly two nonces
  // and nothing else follow 'unsafe-inline'.
  EXPECT_EQ(std::count(style_src.begin(), style_src.end(), ' '), 4) << style_src;
}

}  // namespace
}  // namespace corvane_windows
