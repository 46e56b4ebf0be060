/*
 * Reads minisign public keys and signature files, then checks signed content against them with
 * libsodium. Both parsers split the input into lines, base64-decode the payload lines and cut
 * fixed-size fields out of the bytes: two algorithm bytes, an eight-byte key id, then the key or
 * signature. MinisignVerifier::start checks that the signature names the trusted key's id and that
 * the global signature covers the signature bytes followed by the trusted comment. Only then does
 * it open a hash. update feeds content in pieces, and finish checks the Ed25519 signature over the
 * final digest. verify_minisign runs that sequence once over content held in memory.
 */
#include "shell/plugins/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane_windows::updater {

namespace {

// Every entry point that uses libsodium calls this first, and call_once keeps sodium_init to one
// run even when threads arrive together.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness source; nothing can be verified
  });
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  ensure_sodium();
  // Decoded base64 is never longer than its text, so text.size() bytes are enough; length then
  // trims the vector to what was written.
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // Any character that stops decoding leaves end short of the text's end, so a line with trailing
  // junk is refused instead of decoding only its prefix.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines without their line ends (LF or CRLF); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty input gives no lines, "a\nb\n" gives two, and "a\n\nb" gives three, the middle one
  // empty.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::string hex_id(const std::array<unsigned char, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // Walking from the last byte to the first prints the most significant byte first, and each byte
  // yields two upper-case hex digits.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += digits[*byte >> 4];
    text += digits[*byte & 0xF];
  }
  return text;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file) {
  auto lines = lines_of(key_file);
  // A key file is exactly an untrusted comment line and the base64 key line, so any further line,
  // a blank one included, fails the count.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
    return make_error("the update public key is not a minisign public key");
  }
  auto bytes = decode_base64(lines[1]);
  // The 42 bytes are 2 for the algorithm "Ed", 8 for the key id at offset 2 and 32 for the key at
  // offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return make_error("the update public key is not a minisign Ed25519 public key");
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// The key arrives as one base64 string whose decoded bytes form a whole key file, so its key line
// is decoded a second time by the parser.
Result<MinisignPublicKey> parse_encoded_minisign_public_key(std::string_view encoded) {
  auto file = decode_base64(encoded);
  if (!file) return make_error("the update public key is not valid base64");
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()),
                                                    file->size()));  // NOLINT: bytes as text
}

Result<MinisignSignature> parse_minisign_signature(std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  // A signature file has four lines: untrusted comment, signature, trusted comment, global
  // signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return make_error("the update signature is not a minisign signature");
  }
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The 74 bytes are 2 algorithm bytes, the 8-byte key id and the 64-byte signature; the global
  // signature is the bare 64 bytes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return make_error("the update signature is not a minisign signature");
  }
  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()),  // NOLINT
                                   2);
  if (algorithm == "Ed") {
    return make_error(
        "the update signature is in minisign's legacy form (\"Ed\"), which is not accepted; "
        "releases are signed in the prehashed form (\"ED\", minisign's default)");
  }
  if (algorithm != "ED") return make_error("the update signature uses an unknown algorithm");
  MinisignSignature parsed;
  std::copy_n(signature->begin() + 2, 8, parsed.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, parsed.signature.begin());
  std::copy_n(global->begin(), 64, parsed.global_signature.begin());
  parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  return parsed;
}

// A moved-from verifier holds no State, so trusted_comment, update and finish may only be called
// on a verifier returned by start.
struct MinisignVerifier::State {
  crypto_generichash_state hash{};  // first: it is the one over-aligned member
  MinisignPublicKey key;
  MinisignSignature signature;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key,
                                                 MinisignSignature signature) {
  ensure_sodium();
  if (signature.key_id != key.key_id) {
    return make_error("the update is signed with key " + hex_id(signature.key_id) +
                      ", not with the trusted key " + hex_id(key.key_id));
  }
  // The trusted comment is signed together with the file's signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  // This check runs before any content is hashed, so an altered trusted comment fails at once
  // rather than after the whole download.
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return make_error("the update signature's trusted comment has been altered");
  }
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = std::move(signature);
  // An unkeyed hash with the largest digest length; finish verifies the signature over this
  // digest, which is what the prehashed "ED" form signs.
  crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return MinisignVerifier(std::move(state));
}

const std::string& MinisignVerifier::trusted_comment() const {
  return state_->signature.trusted_comment;
}

// May be called any number of times with consecutive pieces; the digest covers them as one stream,
// so their order matters.
void MinisignVerifier::update(const unsigned char* data, std::size_t size) {
  crypto_generichash_update(&state_->hash, data, size);
}

Status MinisignVerifier::finish() {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  if (crypto_sign_verify_detached(state_->signature.signature.data(), digest.data(), digest.size(),
                                  state_->key.key.data()) != 0) {
    return make_error("the update's signature does not match its content");
  }
  return {};
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                       std::string_view content) {
  auto signature = parse_minisign_signature(signature_file);
  if (!signature) return std::move(signature).take_error();
  // Parsing, the key id match and the trusted-comment check all fail before any content is hashed.
  auto verifier = MinisignVerifier::start(key, std::move(*signature));
  if (!verifier) return std::move(verifier).take_error();
  verifier->update(reinterpret_cast<const unsigned char*>(content.data()),  // NOLINT
                   content.size());
  return verifier->finish();
}

}  // namespace corvane_windows::updater
