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

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // covers signature + trusted comment
};

// The key file's text: an "untrusted comment:" line and the base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file);
// The key as the settings hold it: the base64 encoding of the whole key file.
Result<MinisignPublicKey> parse_encoded_minisign_public_key(std::string_view encoded);
// The .minisig file's text: untrusted comment, signature line, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view signature_file);

// Feeds the signed file through in pieces, then checks it. A legacy signature needs the whole
// file, so it is kept in memory (callers bound its size); a prehashed one keeps only the hash.
class MinisignVerifier {
 public:
  // Fails at once when the signature was made by another key.
  static Result<MinisignVerifier> start(const MinisignPublicKey&, MinisignSignature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(const unsigned char* data, std::size_t size);
  // Checks the signature of everything fed, then the trusted comment's global signature.
  Status finish();

  // A legacy signature covers the file itself: rather than feeding it piece by piece (a copy in
  // memory), a caller that has the whole file at hand checks it at once.
  bool needs_whole_file() const;
  Status finish_whole(const unsigned char* data, std::size_t size);

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State>);
  Status verify_signed_message(const unsigned char* message, std::size_t size) const;
  std::unique_ptr<State> state_;
};

// One-shot verification of a whole file held in memory.
Status verify_minisign(const MinisignPublicKey&, std::string_view signature_file,
                       std::string_view content);

}  // namespace corvane_windows::updater
