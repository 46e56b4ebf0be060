// Signature checks against signatures the minisign tool made.
#include <gtest/gtest.h>

#include <string>

#include "context/app_context.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "update_fixture.hpp"

namespace corvane_windows::updater {
namespace {

using namespace testing;

// Each test gets a fresh scratch directory holding two key pairs and a file signed with `key`
// under the trusted comment "test build"; `other` only signs what must then be refused.
class MinisignSignatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key_pair(scratch.path, "release");
    other = make_key_pair(scratch.path, "other");
    content = "new executable\n";
    // Since 7 is odd, `i * 7` wrapped to a char runs through all 256 byte values, zero and high
    // bytes included, so content that stops at a NUL or at text would change. With the 15-byte
    // prefix the content has 5015 bytes.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7);
    write_file(scratch.path / "artifact", content);
    // `sign` works on the file on disk, so `write_file` has to come first.
    signature = sign(key, scratch.path / "artifact", "test build");
    auto parsed = parse_minisign_public_key(read_file(key.public_key));
    // A fatal failure in SetUp skips the test body, so no test runs against an unparsed key.
    ASSERT_TRUE(parsed) << parsed.error();
    public_key = *parsed;
  }

  ScratchDir scratch;
  KeyPair key, other;
  std::string content, signature;
  MinisignPublicKey public_key;
};

TEST_F(MinisignSignatures, AcceptsTheSignedFileWholeOrInPieces) {
  auto parsed = parse_minisign_signature(signature);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->trusted_comment, "test build");

  EXPECT_TRUE(verify_minisign(public_key, signature, content));
  auto verifier = MinisignVerifier::start(public_key, *parsed);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->trusted_comment(), "test build");
  // Pieces start at 0, 1000, …, 5000, and substr clamps the last one to 15 bytes. Verification
  // must therefore span piece boundaries and handle a short tail.
  for (std::size_t at = 0; at < content.size(); at += 1000) {
    const std::string piece = content.substr(at, 1000);
    verifier->update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  // Only `finish` gives the verdict. It must agree with the one-shot `verify_minisign` above on
  // the same bytes.
  Status finished = verifier->finish();
  EXPECT_TRUE(finished) << finished.error();
}

TEST_F(MinisignSignatures, RefusesWhatTheKeyDidNotSign) {
  std::string flipped = content;
  // This flips the lowest bit of byte 2507 (5015 / 2), well inside the signed data.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string altered_comment = signature;
  // "prod build" has the same ten characters as "test build", so the signature text keeps its
  // layout and only the comment differs.
  altered_comment.replace(altered_comment.find("test build"), 10, "prod build");
  write_file(scratch.path / "artifact2", content);
  // Same bytes as `content`, signed by the other key, so the only fault is the signer.
  const std::string foreign = sign(other, scratch.path / "artifact2", "test build");
  const std::string legacy =
      sign(key, scratch.path / "artifact2", "test build", SignatureForm::legacy);

  struct Case {
    const char* name;
    std::string signature;
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {"one flipped bit", signature, flipped, "does not match its content"},
      {"a byte more", signature, content + "x", "does not match its content"},
      {"empty file", signature, "", "does not match its content"},
      {"another key", foreign, content, "not with the trusted key"},
      {"altered trusted comment", altered_comment, content, "trusted comment has been altered"},
      {"not a signature", "untrusted comment: x\nAAAA\n", content, "not a minisign signature"},
      {"no signature at all", "", content, "not a minisign signature"},
      // The legacy form signs the file itself: genuine, and still refused.
      {"legacy form", legacy, content, "legacy form"},
      // A prehashed signature relabelled as legacy would verify the 64-byte hash as the file.
      {"prehashed relabelled as legacy", relabel_signature(signature, "Ed"), blake2b_512(content),
       "legacy form"},
      {"unknown algorithm", relabel_signature(signature, "EE"), content, "unknown algorithm"},
  };
  // ASSERT_FALSE ends the whole test at the first accepted case, and the cases after it go
  // unchecked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status verified = verify_minisign(public_key, c.signature, c.content);
    ASSERT_FALSE(verified);
    EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
  }
}

TEST(MinisignKeys, ReadsKeysAsTheSettingsHoldThem) {
  ScratchDir scratch;
  KeyPair key = make_key_pair(scratch.path, "k");
  auto encoded = parse_encoded_minisign_public_key(key.encoded_public_key());
  auto plain = parse_minisign_public_key(read_file(key.public_key));
  ASSERT_TRUE(encoded) << encoded.error();
  ASSERT_TRUE(plain);
  EXPECT_EQ(encoded->key, plain->key);
  EXPECT_EQ(encoded->key_id, plain->key_id);

  // The key compiled into the product is one the updater can use.
  auto product = parse_encoded_minisign_public_key(
      app_plugin_settings().at("updater").at("pubkey").get<std::string>());
  EXPECT_TRUE(product) << product.error();

  // Malformed text, a short key line and a secret key file must each fail to parse as a public
  // key.
  EXPECT_FALSE(parse_encoded_minisign_public_key("not base64!"));
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWQ=\n"));
  EXPECT_FALSE(parse_minisign_public_key(read_file(key.secret_key)));
}

}  // namespace
}  // namespace corvane_windows::updater
