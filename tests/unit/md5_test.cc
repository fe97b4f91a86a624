// The MD5 of the module digests (-verify) and of the image tool: the test
// suite of RFC 1321 (digests as md5sum gives them), whole and fed in pieces
// that straddle the 64-byte blocks.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "pkg/bootstrap/server/src/md5.h"

namespace {

std::string digest_text(const char *data, size_t size, size_t piece) {
  Md5_state s;
  md5_init(&s);
  for (size_t at = 0; at < size; at += piece) md5_update(&s, data + at, size - at < piece ? size - at : piece);
  uint8_t digest[md5_digest_size];
  md5_final(&s, digest);
  char text[md5_text_size];
  md5_text(digest, text);
  return text;
}

TEST(Md5, DigestsOfTheRfcSuiteWholeAndInPieces) {
  struct Case {
    const char *input, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.input);
    size_t n = strlen(c.input);
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), n + 1})
      EXPECT_EQ(digest_text(c.input, n, piece), c.digest) << piece;
    char whole[md5_text_size];
    md5_text_of(c.input, n, whole);
    EXPECT_STREQ(whole, c.digest);
  }
}

// Lengths around the padding boundary (55, 56 and 64 bytes take one or two
// final blocks) against digests of md5sum.
TEST(Md5, LengthsAtThePaddingBoundary) {
  const std::string a55(55, 'a'), a56(56, 'a'), a64(64, 'a');
  EXPECT_EQ(digest_text(a55.data(), a55.size(), a55.size()), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(digest_text(a56.data(), a56.size(), a56.size()), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(digest_text(a64.data(), a64.size(), 10), "014842d480b571495a4a0363793f7367");
}

}  // namespace
