/*
 * Exercises serve_app_request and its helpers: decoding the request path, lossy UTF-8 repair,
 * choosing the first candidate key the store holds, picking the content type from the served key,
 * filling nonce placeholders in HTML pages and extending the Content-Security-Policy header to
 * match. Most tests serve from fixture_asset_store(). A few build small stores by hand from
 * brotli-compressed bodies made by the local brotli() helper. Responses are read back through
 * header(), body() and nonce_attributes(), which pulls the filled nonces out of a page in order.
 */
#include "context/app_serving.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace corvane_windows {
namespace {

// The base policy passed to each request. Serving HTML extends it with nonces and hashes, as the
// expected headers below show.
constexpr std::string_view policy = "default-src 'self'; script-src 'self'; style-src 'self'";
// CORVANE_FIXTURE_SITE is a build-time macro naming the fixture site directory. It is read to
// compare served bytes with the files on disk.
const std::filesystem::path fixture_site = CORVANE_FIXTURE_SITE;

// Returns the first header with exactly this name. The "<absent>" marker makes a missing header
// fail comparisons with readable output.
std::string header(const AppResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

std::string body(const AppResponse& response) {
  return test::as_text(response.body);
}

// Every number written into a nonce attribute, in page order.
std::vector<std::string> nonce_attributes(const std::string& page) {
  // Only all-digit values are collected, so a placeholder left unfilled (such as
  // __BENCH_STYLE_NONCE__) is skipped. Searching again from at + 1 moves past the current match.
  static constexpr std::string_view attribute = "nonce=\"";
  std::vector<std::string> found;
  for (size_t at = page.find(attribute); at != std::string::npos;
       at = page.find(attribute, at + 1)) {
    const size_t start = at + attribute.size();
    const size_t end = page.find('"', start);
    const std::string value = page.substr(start, end - start);
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      found.push_back(value);
    }
  }
  return found;
}

std::vector<unsigned char> brotli(std::string_view text) {
  // The buffer is sized to Brotli's worst case plus slack. size goes in as the capacity and comes
  // back as the compressed length, which the resize keeps. The encoder's return value is not
  // checked.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(AppServing, DecodesTheRequestPath) {
  // Leading slashes are dropped and one trailing slash is stripped, and an empty result means
  // index.html. So "/a//" keeps one slash as "a/", and "//" becomes index.html. Escapes are then
  // decoded to bytes and ill-formed UTF-8 is replaced with U+FFFD (EF BF BD). Escapes that are not
  // two hex digits stay as written.
  const std::pair<const char*, const char*> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", "index.html"},
      {"/a/", "a"},
      {"/a//", "a/"},
      {"a", "a"},
      {"/a%20b.js", "a b.js"},
      {"/a%2Fb", "a/b"},
      {"/%2F", "/"},  // the escaped slash is decoded after the trailing one was looked at
      {"/%E4%B8%AD.html", "\xE4\xB8\xAD.html"},
      {"/%FF.js", "\xEF\xBF\xBD.js"},
      {"/%C3", "\xEF\xBF\xBD"},
      {"/%zz%4", "%zz%4"},
      {"/100%", "100%"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(decode_app_path(request), expected) << request;
  }
}

TEST(AppServing, ReplacesIllFormedUtf8PerMaximalSubpart) {
  // Each maximal subpart becomes one U+FFFD. A truncated but valid start such as E2 82 is one
  // replacement. Bytes that can never begin a valid sequence are replaced one by one: overlong F0
  // 80, surrogate ED A0, C0, and F4 90 beyond U+10FFFF.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected) << input;
}

TEST(AppServing, PicksTheFirstCandidateTheStoreHolds) {
  const AssetStore store = fixture_asset_store();
  // Each request and a text that only the file expected to answer it contains.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "<p>fixture</p>"},
      {"/index.html", "<p>fixture</p>"},
      {"/index", "<p>fixture</p>"},
      {"/projects/42", "<p>fixture</p>"},
      {"/assets/x.js", "<p>fixture</p>"},
      {"/assets/module", "<p>fixture</p>"},
      {"/about", "about page"},
      {"/about/", "about page"},
      {"/about.html", "about page"},
      {"/docs", "docs index"},
      {"/docs/", "docs index"},
      {"/docs/index.html", "docs index"},
      {"/assets/app.js", "export const app = 1;"},
      {"/assets/a%20b.js", "console.log(\"spaced\");"},
      {"/assets%2Fapp.js", "export const app = 1;"},
  };
  for (const auto& [path, marker] : cases) {
    const AppResponse response = serve_app_request(store, policy, path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_NE(body(response).find(marker), std::string::npos) << path << " -> " << body(response);
  }
}

TEST(AppServing, ContentTypeFollowsTheServedKey) {
  const AssetStore store = fixture_asset_store();
  const std::pair<const char*, const char*> served[] = {
      {"/", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/module.mjs", "text/javascript"},
      {"/assets/data.json", "application/json"},
      {"/assets/blob.bin", "application/octet-stream"},
      {"/assets/missing.css", "text/html; charset=utf-8"},
  };
  // The type follows the key actually served, so "/assets/missing.css" falls back to index.html
  // and is labelled as HTML.
  for (const auto& [path, type] : served) {
    const AppResponse response = serve_app_request(store, policy, path);
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, type) << path;
  }
  // Extension matching ignores case (.HTML). Only the last path segment counts, so "/a.d/b" has no
  // extension and is served as octet-stream.
  const std::pair<const char*, const char*> by_extension[] = {
      {"/a.css", "text/css"},
      {"/a.wasm", "application/wasm"},
      {"/a.woff2", "font/woff2"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.ico", "image/x-icon"},
      {"/a.HTML", "text/html; charset=utf-8"},
      {"/a", "application/octet-stream"},
      {"/a.d/b", "application/octet-stream"},
  };
  for (const auto& [key, type] : by_extension) EXPECT_EQ(app_content_type(key), type) << key;
}

TEST(AppServing, OtherFilesGoOutByteForByteWithoutPolicy) {
  const AssetStore store = fixture_asset_store();
  const AppResponse response = serve_app_request(store, policy, "/assets/blob.bin");
  // A non-HTML response carries only Content-Type, with no policy header. Its decompressed body
  // matches the fixture file byte for byte.
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(body(response), test::read_file(fixture_site / "assets/blob.bin"));
}

TEST(AppServing, EveryPlaceholderGetsAFreshNonceInPageOrder) {
  const AssetStore store = fixture_asset_store();
  // seen spans all four requests, so a nonce repeated between responses fails too, not just one
  // repeated within a page.
  std::set<std::string> seen;
  for (const char* path : {"/", "/index.html", "/", "/projects/42"}) {
    const AppResponse response = serve_app_request(store, policy, path);
    const std::string page = body(response);
    // No placeholder text may survive in the served page.
    EXPECT_EQ(page.find("__BENCH_"), std::string::npos);
    // The fixture page: two styles, a script with the script placeholder, a script with the
    // style placeholder; so style nonces are attributes 0, 1 and 3, the script nonce is 2.
    const std::vector<std::string> nonces = nonce_attributes(page);
    ASSERT_EQ(nonces.size(), 4u);
    for (const auto& nonce : nonces) EXPECT_TRUE(seen.insert(nonce).second) << "reused " << nonce;

    std::string script_src = "script-src 'self' 'nonce-" + nonces[2] + "'";
    // script-src gains the script nonce, every hash from the store's script table, and the hashes
    // of the page's two inline scripts, in that order.
    for (const auto& source : store.script_hashes) script_src += " " + std::string(source.text);
    script_src += " " + test::sha256_source("window.b=2") + " " + test::sha256_source("window.c=3");
    const std::string style_src = "style-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] +
                                  "' 'nonce-" + nonces[3] + "' " +
                                  test::sha256_source("h1{font-size:2em}");
    EXPECT_EQ(header(response, "Content-Security-Policy"),
              "default-src 'self'; " + script_src + "; " + style_src);
  }
}

TEST(AppServing, PolicyGainsSelfAndMissingDirectivesOnlyWhenThereIsSomethingToAdd) {
  // The hand-built store holds brotli bodies and no script or page hashes. Only index.html has a
  // placeholder; plain.html has none.
  const std::string page = "<style nonce=\"__BENCH_STYLE_NONCE__\"></style>";
  const std::vector<unsigned char> page_body = brotli(page);
  const std::vector<unsigned char> plain_body = brotli("<p>plain</p>");
  const AssetEntry entries[] = {{"/index.html", page_body}, {"/plain.html", plain_body}};
  const AssetStore store{entries, {}, {}};

  const AppResponse plain =
      serve_app_request(store, "default-src 'none';  script-src  'none' ;", "/plain");
  EXPECT_EQ(header(plain, "Content-Security-Policy"), "default-src 'none'; script-src 'none'");

  const AppResponse styled =
      serve_app_request(store, "default-src 'none'; style-src 'unsafe-inline'", "/");
  const std::vector<std::string> nonces = nonce_attributes(body(styled));
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(header(styled, "Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline' 'self' 'nonce-" + nonces[0] + "'");

  // With no style-src directive, one is appended after the existing directives.
  const AppResponse created = serve_app_request(store, "default-src 'none'", "/");
  EXPECT_EQ(
      header(created, "Content-Security-Policy"),
      "default-src 'none'; style-src 'self' 'nonce-" + nonce_attributes(body(created))[0] + "'");
}

TEST(AppServing, DamagedBodyFallsThroughToTheNextCandidate) {
  const AssetStore fixture = fixture_asset_store();
  std::vector<AssetEntry> entries(fixture.assets.begin(), fixture.assets.end());
  // A static array, so the entries' spans stay valid for the whole test. These bytes do not form a
  // valid brotli stream.
  static const unsigned char damaged[] = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  for (auto& entry : entries) {
    if (entry.key == "/about.html" || entry.key == "/assets/app.js") entry.body = damaged;
  }
  const AssetStore store{entries, fixture.script_hashes, fixture.page_hashes};
  // A body that fails to decompress makes get_asset report no asset rather than return partial
  // bytes.
  EXPECT_FALSE(get_asset(store, "/about.html").has_value());
  // Each damaged candidate is skipped in turn until index.html answers. Even "/assets/app.js" ends
  // up with the entry page.
  for (const char* path : {"/about", "/about.html", "/assets/app.js"}) {
    const AppResponse response = serve_app_request(store, policy, path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_NE(body(response).find("<p>fixture</p>"), std::string::npos) << path;
  }
}

// Four threads each make 100 page requests, and each page carries four nonces, so 1600 distinct
// nonces are expected. The lock guards only the shared set; serving itself runs without one.
TEST(AppServing, ConcurrentRequestsShareNothingButTheTables) {
  const AssetStore store = fixture_asset_store();
  std::mutex seen_lock;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const AppResponse page = serve_app_request(store, policy, "/");
        const AppResponse script = serve_app_request(store, policy, "/assets/app.js");
        // Exact comparison, including the file's trailing line feed.
        EXPECT_EQ(body(script), "export const app = 1;\n");
        const std::lock_guard<std::mutex> hold(seen_lock);
        for (const auto& nonce : nonce_attributes(body(page))) {
          EXPECT_TRUE(seen.insert(nonce).second);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 4u * 100u * 4u);
}

TEST(AppServing, StoreWithoutEntryPageAnswersNotFound) {
  // An empty store holds no index.html, so even the root path gets a 404 with an empty body.
  const AppResponse response = serve_app_request(AssetStore{}, policy, "/");
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
}  // namespace corvane_windows
