// Detached minisign signatures: the public key the updater trusts, the signature that travels
// with a release artifact, and a verifier that takes the artifact as it streams in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane_windows::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Only the prehashed form ("ED"), minisign's default. The algorithm bytes are covered by no
// signature, so a reader that also took the legacy form ("Ed", the file itself signed) would
// accept a prehashed signature relabelled as legacy for a "file" that is the 64-byte hash.
struct MinisignSignature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};  // covers the BLAKE2b-512 hash of the file
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // covers signature + trusted comment
};

// The key file's text: an "untrusted comment:" line and the base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file);
// The key as the settings hold it: the base64 encoding of the whole key file.
Result<MinisignPublicKey> parse_encoded_minisign_public_key(std::string_view encoded);
// The .minisig file's text: untrusted comment, signature line, trusted comment, global signature.
// A legacy signature is refused with a text that says so.
Result<MinisignSignature> parse_minisign_signature(std::string_view signature_file);

// Checks what needs no file at once, then hashes the signed file as it is fed through in pieces.
class MinisignVerifier {
 public:
  // Fails at once when the signature was made by another key or its trusted comment was altered,
  // so the comment can be relied on before a byte of the file is fetched.
  static Result<MinisignVerifier> start(const MinisignPublicKey&, MinisignSignature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  // Verified by the key together with the signature.
  const std::string& trusted_comment() const;

  void update(const unsigned char* data, std::size_t size);
  // Checks the signature against everything fed.
  Status finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State>);
  std::unique_ptr<State> state_;
};

// One-shot verification of a whole file held in memory.
Status verify_minisign(const MinisignPublicKey&, std::string_view signature_file,
                       std::string_view content);

}  // namespace corvane_windows::updater
