/*
 * Checks what build_app_context produces from an asset store: the one-line content security
 * policy, the updater plugin settings with their embedded minisign public key, the product
 * identity and fixed settings, and the default window icon. It also covers the helpers that feed
 * the context: semantic version parsing and precedence, the icon size fallback, icon decoding, and
 * the lengths of the maker host names. Most tests read one shared context that context() builds on
 * first use from an empty AssetStore. StoreRecordIsMovedInUnchanged builds its own context from
 * the compiled store.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <sstream>

#include "context/maker_hosts.hpp"

namespace corvane_windows {
namespace {

// Splits on every occurrence of separator and keeps empty pieces, so n separators give n + 1
// parts. For example, "x\n" split on "\n" gives "x" and "". This is how the key file's final line
// feed shows up as an empty last element.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

// Built once for every test that shares it. A failed build is reported with EXPECT_TRUE in
// whichever test first calls this.
const AppContext& context() {
  static const AppContext built = [] {
    Result<AppContext> result = build_app_context(AssetStore{});
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return std::move(result).value();
  }();
  return built;
}

TEST(AppContext, PolicyIsElevenDirectivesOnOneLine) {
  const std::string policy = context().settings.content_security_policy;
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' https: http: asset: http://files.localhost data: "
            "blob:; media-src 'self' https: http: blob: data:; connect-src 'self' ipc: https: "
            "http:; font-src 'self'; object-src 'none'; worker-src 'self' blob:; frame-src 'self' "
            "blob: tarvik-preview: http://tarvik-preview.localhost "
            "https://tarvik-preview.localhost; base-uri 'self'");
  // The policy must be a single line with no trailing semicolon. Splitting on "; " below would
  // otherwise leave a ";" stuck to the last directive.
  EXPECT_EQ(policy.find('\n'), std::string::npos);
  EXPECT_NE(policy.back(), ';');

  const std::vector<std::string> directives = split(policy, "; ");
  const std::vector<std::string> names = {"default-src", "script-src",  "style-src", "img-src",
                                          "media-src",   "connect-src", "font-src",  "object-src",
                                          "worker-src",  "frame-src",   "base-uri"};
  ASSERT_EQ(directives.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<std::string> words = split(directives[i], " ");
    EXPECT_EQ(words.front(), names[i]);
    // A non-empty check on each word catches doubled spaces, since split keeps the empty piece
    // between them.
    for (const auto& word : words) EXPECT_FALSE(word.empty()) << directives[i];
    if (names[i] == "img-src") {
      EXPECT_EQ(words.size() - 1, 7u);
    }
    if (names[i] == "frame-src") {
      // frame-src lists five sources: 'self', blob:, tarvik-preview: and the http and https forms
      // of tarvik-preview.localhost.
      EXPECT_EQ(words.size() - 1, 5u);
    }
  }
}

TEST(AppContext, UpdaterSettingsSerialiseWithSortedKeys) {
  const auto& plugins = context().settings.plugin_settings;
  ASSERT_EQ(plugins.size(), 1u);
  // The key is read out so the expected text need not repeat it. The expected dump lists keys
  // alphabetically at each level: endpoints, pubkey, windows.
  const std::string pubkey = plugins.at("updater").at("pubkey").get<std::string>();
  EXPECT_EQ(Json(plugins).dump(),
            "{\"updater\":{\"endpoints\":[\"https://releases.corvane.dev/windows/latest.json\"],"
            "\"pubkey\":\"" +
                pubkey + "\",\"windows\":{\"installMode\":\"passive\"}}}");
  // The context's plugin settings must serialise identically to what app_plugin_settings()
  // returns.
  EXPECT_EQ(Json(plugins).dump(), Json(app_plugin_settings()).dump());

  // The key is a whole minisign public-key file: a comment line, then the key line.
  ASSERT_EQ(pubkey.size(), 152u);
  std::vector<unsigned char> decoded(pubkey.size());
  const int decoded_size = EVP_DecodeBlock(
      decoded.data(), reinterpret_cast<const unsigned char*>(pubkey.data()), pubkey.size());
  // EVP_DecodeBlock returns -1 on malformed input, so a positive size means the whole text was
  // valid base64.
  ASSERT_GT(decoded_size, 0);
  std::string file(decoded.begin(), decoded.begin() + decoded_size);
  file.erase(file.find_last_not_of('\0') + 1);  // the decoder pads to whole groups
  const std::vector<std::string> lines = split(file, "\n");
  ASSERT_EQ(lines.size(), 3u);  // two lines, each ended by a line feed
  // rfind(prefix, 0) returns 0 only when the line starts with the prefix.
  EXPECT_EQ(lines[0].rfind("untrusted comment: minisign public key ", 0), 0u);
  EXPECT_EQ(lines[1].size(), 56u);
  EXPECT_EQ(lines[1].rfind("RW", 0), 0u);
  EXPECT_TRUE(lines[2].empty());
}

TEST(AppContext, IdentityAndConstants) {
  const AppContext& built = context();
  EXPECT_EQ(built.settings.product_name, "Tarvik windows");
  EXPECT_EQ(built.settings.identifier, "com.corvane.tarvik.windows");
  EXPECT_EQ(built.package_identity.name, built.settings.product_name);
  // Version 0.5.0 with empty pre-release and build parts.
  EXPECT_EQ(built.package_identity.version, (SemanticVersion{0, 5, 0, "", ""}));
  EXPECT_EQ(built.package_identity.package_name, "corvane-windows");
  EXPECT_TRUE(built.package_identity.authors.empty());
  EXPECT_TRUE(built.package_identity.description.empty());
  // The serialised URL gains the root path's slash.
  EXPECT_EQ(url_serialization(built.settings.dev_server_url), "http://localhost:1420/");
  EXPECT_EQ(built.settings.frontend_dir, "../frontend/dist");
  EXPECT_EQ(built.settings.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"}));
  EXPECT_TRUE(built.settings.window_definitions.empty());
  EXPECT_FALSE(built.settings.dev_content_security_policy.has_value());
  EXPECT_FALSE(built.settings.freeze_object_prototype);
  EXPECT_FALSE(built.settings.global_api_object);
  EXPECT_TRUE(built.global_api_scripts.empty());
  ASSERT_NE(built.asset_store, nullptr);
}

TEST(AppContext, StoreRecordIsMovedInUnchanged) {
  const AssetStore store = compiled_asset_store();
  Result<AppContext> built = build_app_context(store);
  ASSERT_TRUE(built.ok());
  // Comparing data pointers shows the context's store refers to the same asset and hash arrays; no
  // bytes were copied.
  EXPECT_EQ(built->asset_store->assets.data(), store.assets.data());
  EXPECT_EQ(built->asset_store->assets.size(), store.assets.size());
  EXPECT_EQ(built->asset_store->script_hashes.data(), store.script_hashes.data());
}

TEST(AppContext, MakerHostsHaveTheirRoleLengths) {
  // Only the lengths of the host names are pinned here.
  EXPECT_EQ(maker_hosts::accounts_host.size(), 20u);
  EXPECT_EQ(maker_hosts::web_host.size(), 11u);
  EXPECT_EQ(maker_hosts::market_host.size(), 18u);
  EXPECT_EQ(maker_hosts::product_host.size(), 18u);
  EXPECT_EQ(maker_hosts::publishing_host.size(), 16u);
}

TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    const char* text;
    bool valid;
    SemanticVersion expected;
  };
  // The cases cover the following rules. Exactly three numeric parts, with no leading zeros,
  // signs, prefixes or spaces. A numeric pre-release identifier also has no leading zero ("-01"
  // fails, "-0.3.7" passes). Build metadata may have leading zeros ("+001"). Identifiers may
  // contain hyphens but not underscores and may not be empty. At most one '+'. Each number fits 64
  // bits: 18446744073709551615 is accepted and one more is rejected.
  const Case cases[] = {
      {"0.5.0", true, {0, 5, 0, "", ""}},
      {"1.2.3", true, {1, 2, 3, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", true, {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", true, {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y-z.--", true, {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},
      {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0-a-b+c-d", true, {1, 0, 0, "a-b", "c-d"}},
      {"18446744073709551615.0.0", true, {18446744073709551615ull, 0, 0, "", ""}},
      {"", false, {}},
      {"1", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.02.3", false, {}},
      {"1.2.03", false, {}},
      {"v1.2.3", false, {}},
      {" 1.2.3", false, {}},
      {"1.2.3 ", false, {}},
      {"1..3", false, {}},
      {"-1.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3-a_b", false, {}},
      {"1.2.3+a+b", false, {}},
      {"18446744073709551616.0.0", false, {}},
  };
  for (const auto& c : cases) {
    const Result<SemanticVersion> parsed = parse_semantic_version(c.text);
    EXPECT_EQ(parsed.ok(), c.valid) << '"' << c.text << '"';
    // Fields are compared only when the parse succeeded as expected; a wrong verdict is already
    // reported above.
    if (parsed.ok() && c.valid) {
      EXPECT_EQ(*parsed, c.expected) << c.text;
    }
    if (!parsed.ok()) {
      // The error message must quote the rejected input. For "" this holds trivially, since find
      // of an empty string returns 0.
      EXPECT_NE(parsed.error().find(c.text), std::string::npos);
    }
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version ranks strictly below the next; the chain is the order of precedence.
  const char* ascending[] = {
      "0.4.9",      "0.5.0-alpha",  "0.5.0-alpha.1", "0.5.0-alpha.beta",
      "0.5.0-beta", "0.5.0-beta.2", "0.5.0-beta.11", "0.5.0-rc.1",
      "0.5.0",      "0.5.1",        "0.10.0",        "1.0.0",
      "2.0.0-0.9",  "2.0.0-0.10",   "2.0.0-1a",      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const auto a = parse_semantic_version(ascending[i]).value();
      const auto b = parse_semantic_version(ascending[j]).value();
      // Every ordered pair is compared, so the diagonal checks equality and the two off-diagonal
      // halves check both directions of each ordering.
      EXPECT_EQ(compare_precedence(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_precedence(parse_semantic_version("1.0.0+a").value(),
                               parse_semantic_version("1.0.0+b.2").value()),
            std::strong_ordering::equal);
}

TEST(WindowIcon, SizeFallsBackTo32WhenTheSystemReportsNone) {
  // Any reported size of zero or below becomes 32; positive sizes pass through unchanged.
  const std::pair<int, int> cases[] = {{0, 32}, {-1, 32}, {INT_MIN, 32}, {1, 1}, {48, 48}};
  for (const auto& [reported, expected] : cases) {
    EXPECT_EQ(window_icon_size(reported), expected) << reported;
  }
  // Whatever the running system reports, the chosen size must be positive.
  EXPECT_GT(window_icon_size(system_large_icon_size()), 0);
}

TEST(WindowIcon, CompiledIconDecodesToRgbaAtTheRequestedSize) {
  for (int size : {16, 32, 48}) {
    const std::optional<RgbaImage> icon = decode_window_icon(compiled_window_icon(), size);
    ASSERT_TRUE(icon.has_value()) << size;
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    ASSERT_EQ(icon->rgba.size(), static_cast<size_t>(size * size * 4));
    // Byte offset of the centre pixel in row-major RGBA. For size 32 it is (16 * 32 + 16) * 4 =
    // 2112, and + 3 reads its alpha. rgba[3] is the alpha of the top-left pixel.
    const size_t centre = (static_cast<size_t>(size / 2) * size + size / 2) * 4;
    EXPECT_EQ(icon->rgba[centre + 3], 255) << "the drawing covers the middle";
    EXPECT_EQ(icon->rgba[3], 0) << "the rounded corner is transparent";
  }
  const std::optional<RgbaImage>& in_context = context().default_window_icon;
  ASSERT_TRUE(in_context.has_value());
  // The context decodes its default icon at the size chosen from the system's large-icon size.
  EXPECT_EQ(in_context->width, window_icon_size(system_large_icon_size()));
}

TEST(WindowIcon, BrokenIconIsAbsent) {
  const std::span<const unsigned char> real = compiled_window_icon();
  std::vector<unsigned char> corrupted(real.begin(), real.end());
  // Flips 32 bytes starting a third of the way into the icon by XOR with 0x5a.
  for (size_t i = corrupted.size() / 3; i < corrupted.size() / 3 + 32; ++i) corrupted[i] ^= 0x5a;
  std::vector<unsigned char> truncated(real.begin(), real.begin() + real.size() / 2);
  std::vector<unsigned char> garbage(200, 0x41);
  for (const auto* bytes : {&corrupted, &truncated, &garbage}) {
    // Damaged, truncated and non-image input must all give no image rather than a partial one.
    EXPECT_FALSE(decode_window_icon(*bytes, 32).has_value());
  }
  // An empty span is also rejected.
  EXPECT_FALSE(decode_window_icon({}, 32).has_value());
}

}  // namespace
}  // namespace corvane_windows
