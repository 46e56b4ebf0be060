// Build-time generator of the compiled-in front end.
//
//   corvane_asset_codegen assets <frontend dir> <output .cpp> [function name]
//     Compresses every file below the directory with Brotli (quality 11), computes the SHA-256
//     script sources of every .js/.mjs file and the sources of each HTML page's inline scripts
//     and styles, and writes the static tables of the asset store, returned by
//     `AssetStore corvane_windows::<function name>()` (default compiled_asset_store).
//   corvane_asset_codegen embed <file> <function name> <output .cpp>
//     Writes the file's bytes as a static array returned by
//     `std::span<const unsigned char> corvane_windows::<function name>()`.
//
// The output is only rewritten when its text changes, so an unchanged front end rebuilds nothing.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/local_names.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using corvane_windows::shell::script_nonce_placeholder;
using corvane_windows::shell::style_nonce_placeholder;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (old == text) return;
  }
  existing.close();
  fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

Bytes brotli_compress(const Bytes& input) {
  size_t capacity = std::max<size_t>(BrotliEncoderMaxCompressedSize(input.size()), 64);
  Bytes output(capacity);
  size_t written = capacity;
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            input.size(), input.data(), &written, output.data()) == BROTLI_FALSE) {
    throw std::runtime_error("Brotli compression failed");
  }
  output.resize(written);
  return output;
}

// "'sha256-<base64 of the digest>'", the form a policy directive takes.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), encoded_size) + "'";
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

bool starts_with_ignoring_case(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The start tag beginning at `at` (just after "<name"): its attributes and the index after '>'.
struct StartTag {
  std::vector<std::pair<std::string, std::string>> attributes;
  size_t end = std::string_view::npos;
};

StartTag read_start_tag(std::string_view html, size_t at) {
  StartTag tag;
  size_t i = at;
  while (i < html.size()) {
    while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::string name;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '>' && html[i] != '/' &&
           html[i] != '=') {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i])));
      ++i;
    }
    while (i < html.size() && is_html_space(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        const size_t close = html.find(quote, i);
        if (close == std::string_view::npos) return tag;
        value = std::string(html.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') value += html[i++];
      }
    }
    if (!name.empty()) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  return tag;
}

std::optional<std::string> attribute(const StartTag& tag, std::string_view name) {
  for (const auto& [key, value] : tag.attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The HTML parser turns CR LF and lone CR into LF before the text reaches the element, and the
// browser hashes that text.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct InlineSource {
  bool is_style = false;
  std::string text;
};

// The page's inline <script> (without src) and <style> elements in page order, leaving out those
// that carry the shell's nonce placeholder of their kind: the served page's nonce covers them.
std::vector<InlineSource> inline_sources(std::string_view html) {
  std::vector<InlineSource> found;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    bool is_style = false;
    size_t name_end = 0;
    if (starts_with_ignoring_case(html, i, "<script")) {
      name_end = i + 7;
    } else if (starts_with_ignoring_case(html, i, "<style")) {
      is_style = true;
      name_end = i + 6;
    } else {
      ++i;
      continue;
    }
    if (name_end < html.size() && !is_html_space(html[name_end]) && html[name_end] != '>' &&
        html[name_end] != '/') {
      i = name_end;
      continue;
    }
    const StartTag tag = read_start_tag(html, name_end);
    if (tag.end == std::string_view::npos) break;
    const std::string_view closing = is_style ? "</style" : "</script";
    size_t close = tag.end;
    while (close < html.size() && !starts_with_ignoring_case(html, close, closing)) ++close;
    const std::string_view body = html.substr(tag.end, close - tag.end);
    i = close;
    if (!is_style && attribute(tag, "src")) continue;
    const auto nonce = attribute(tag, "nonce");
    const std::string_view placeholder =
        is_style ? style_nonce_placeholder : script_nonce_placeholder;
    if (nonce && *nonce == placeholder) continue;
    found.push_back({is_style, normalise_newlines(body)});
  }
  return found;
}

std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f || c == '?') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void write_byte_array(std::ostringstream& out, const std::string& name, const Bytes& bytes) {
  out << "alignas(16) constexpr unsigned char " << name << "[" << std::max<size_t>(bytes.size(), 1)
      << "] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "};\n";
}

struct Asset {
  std::string key;
  Bytes body;
};

int generate_assets(const fs::path& dir, const fs::path& output, const std::string& function) {
  if (!fs::is_directory(dir)) throw std::runtime_error("not a directory: " + dir.string());
  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<InlineSource>>> pages;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::vector<Bytes> contents;
  for (const auto& path : files) {
    std::string key = "/" + fs::relative(path, dir).generic_string();
    Bytes content = read_file(path);
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    if (ends_with_ignoring_case(key, ".js") || ends_with_ignoring_case(key, ".mjs")) {
      script_hashes.push_back(sha256_source(text));
    }
    if (ends_with_ignoring_case(key, ".html")) pages.emplace_back(key, inline_sources(text));
    assets.push_back({std::move(key), {}});
    contents.push_back(std::move(content));
  }
  // The strongest Brotli setting is slow (about a megabyte a second), so files are compressed on
  // all cores.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  std::exception_ptr failure;
  std::mutex failure_lock;
  const unsigned worker_count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (unsigned w = 0; w < worker_count; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < assets.size(); i = next++) {
        try {
          assets[i].body = brotli_compress(contents[i]);
        } catch (...) {
          const std::lock_guard<std::mutex> hold(failure_lock);
          failure = std::current_exception();
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.key < b.key; });
  std::sort(pages.begin(), pages.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The list's order carries no meaning; sorting keeps the output stable between builds.
  std::sort(script_hashes.begin(), script_hashes.end());

  std::ostringstream out;
  out << "// Generated by corvane_asset_codegen from the front-end build; do not edit.\n"
      << "#include \"context/asset_store.hpp\"\n\n"
      << "namespace corvane_windows {\nnamespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].key << "\n";
    write_byte_array(out, "body_" + std::to_string(i), assets[i].body);
  }
  out << "\nconstexpr AssetEntry asset_table[] = {\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << cpp_string_literal(assets[i].key) << ", std::span<const unsigned char>(body_"
        << i << ", " << assets[i].body.size() << ")},\n";
  }
  if (assets.empty()) out << "    {\"\", {}},\n";
  out << "};\n\nconstexpr CspHashSource script_hash_table[] = {\n";
  for (const auto& source : script_hashes) {
    out << "    {CspHashKind::script, " << cpp_string_literal(source) << "},\n";
  }
  if (script_hashes.empty()) out << "    {CspHashKind::script, \"\"},\n";
  out << "};\n\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].second.empty()) continue;
    out << "constexpr CspHashSource page_sources_" << i << "[] = {\n";
    for (const auto& source : pages[i].second) {
      out << "    {CspHashKind::" << (source.is_style ? "style" : "script") << ", "
          << cpp_string_literal(sha256_source(source.text)) << "},\n";
    }
    out << "};\n";
  }
  out << "\nconstexpr PageHashes page_hash_table[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    out << "    {" << cpp_string_literal(pages[i].first) << ", ";
    if (pages[i].second.empty()) {
      out << "{}";
    } else {
      out << "page_sources_" << i;
    }
    out << "},\n";
  }
  if (pages.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
      << "AssetStore " << function << "() {\n"
      << "  return AssetStore{std::span(asset_table).first(" << assets.size() << "),\n"
      << "                    std::span(script_hash_table).first(" << script_hashes.size() << "),\n"
      << "                    std::span(page_hash_table).first(" << pages.size() << ")};\n"
      << "}\n\n}  // namespace corvane_windows\n";
  write_if_changed(output, out.str());
  return 0;
}

int generate_embed(const fs::path& input, const std::string& function, const fs::path& output) {
  const Bytes bytes = read_file(input);
  std::ostringstream out;
  out << "// Generated by corvane_asset_codegen from " << input.filename().string()
      << "; do not edit.\n#include <span>\n\nnamespace corvane_windows {\nnamespace {\n\n";
  write_byte_array(out, "embedded_bytes", bytes);
  out << "\n}  // namespace\n\nstd::span<const unsigned char> " << function << "() {\n"
      << "  return std::span(embedded_bytes).first(" << bytes.size() << ");\n"
      << "}\n\n}  // namespace corvane_windows\n";
  write_if_changed(output, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "assets") {
      return generate_assets(args[1], args[2], args.size() == 4 ? args[3] : "compiled_asset_store");
    }
    if (args.size() == 4 && args[0] == "embed") return generate_embed(args[1], args[2], args[3]);
    std::cerr << "usage: corvane_asset_codegen assets <dir> <out.cpp> [function]\n"
              << "       corvane_asset_codegen embed <file> <function> <out.cpp>\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "corvane_asset_codegen: " << error.what() << "\n";
    return 1;
  }
}
