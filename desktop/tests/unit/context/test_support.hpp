// Helpers shared by the context tests.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_store.hpp"

namespace corvane_windows {

// The generated store of tests/unit/context/fixture_site.
AssetStore fixture_asset_store();

namespace test {

// Produces a CSP hash source: the SHA-256 digest of the bytes, base64 encoded, inside 'sha256-…'.
inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters plus the NUL that EVP_EncodeBlock writes, well
  // inside 64; the returned length leaves the NUL out.
  unsigned char encoded[64] = {};
  const int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), encoded_size) + "'";
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Binary mode keeps CR LF and lone CR as they are on disk, so comparisons see the exact file
// bytes.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below `dir`, keyed as the store keys it.
inline std::vector<std::pair<std::string, std::filesystem::path>> site_files(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  // Entries come in the iterator's order, which is unspecified, so callers sort before comparing
  // in order.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // generic_string uses "/" separators on every platform, so keys match the store's on Windows
    // as well.
    files.emplace_back("/" + std::filesystem::relative(entry.path(), dir).generic_string(),
                       entry.path());
  }
  return files;
}

}  // namespace test
}  // namespace corvane_windows
