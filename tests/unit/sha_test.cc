// The host's SHA-1 and SHA-2 digests, which the plan's PCR predictions rest
// on: the examples of FIPS 180-4, messages on each side of the padding's
// bounds (the length field fits the last block or needs another), and
// pieces of any size giving the digest of the whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/image-tool/sha.h"

namespace {

using q9image::Sha;

// A message holds its own length, so the empty message and messages with zero bytes work like the
// others. The expected digest is lower-case hex without separators, the form hex_of must give for
// the comparison to hold.
struct Vector {
  Sha which;
  std::string message;
  const char *digest;
};

const std::string abc = "abc";
// 448 bits are 56 bytes, one more than fit with the padding in a 64-byte block, so SHA-1 and
// SHA-256 run a second block.
const std::string two_blocks_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 896 bits are 112 bytes, which does the same to the 128-byte blocks of SHA-384 and SHA-512.
const std::string two_blocks_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";

// Bytes (i * 7 + 3) mod 256, i from 0: no two blocks alike.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  // The values run 3, 10, 17 and so on; i = 36 gives 255 and i = 37 wraps to 6. As 7 is odd, the
  // sequence has a period of 256 bytes, so blocks differ within that span.
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 7 + 3) & 255);
  return s;
}

// Hashes the message in one call. The size is passed along with the data, so a zero byte inside a
// message counts like any other.
std::string digest_of(Sha which, std::string const &m) {
  return q9image::hex_of(q9image::sha_digest(which, m.data(), m.size()));
}

TEST(Sha, KnownAnswers) {
  const Vector vectors[] = {
      {Sha::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Sha::sha1, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Sha::sha1, two_blocks_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Sha::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Sha::sha256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Sha::sha256, two_blocks_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Sha::sha384, abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Sha::sha384, two_blocks_896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {Sha::sha512, abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {Sha::sha512, two_blocks_896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (Vector const &v : vectors) {
    // A failure in the loop would show just two hex strings; the trace adds the algorithm and the
    // message length, which identify the row.
    SCOPED_TRACE(std::string(q9image::sha_name(v.which)) + " of " + std::to_string(v.message.size()) +
                 " bytes");
    EXPECT_EQ(digest_of(v.which, v.message), v.digest);
  }
}

// 64-byte blocks: the length field fits behind up to 55 bytes; 56 need a
// second block. 128-byte blocks: 111 and 112 the same.
TEST(Sha, PaddingBounds) {
  // SHA-1 and SHA-256 add one marker byte and an 8-byte length: 55 + 1 + 8 = 64 fills a block
  // exactly, 56 gives 65. With 63 bytes the marker takes the last place, and with 64 the padding
  // gets a block of its own. SHA-384 and SHA-512 have a 16-byte length: 111 + 1 + 16 = 128.
  const Vector vectors[] = {
      {Sha::sha1, pattern(55), "ddf57317ef34bfee3b6df83d359098930eb278bc"},
      {Sha::sha1, pattern(56), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
      {Sha::sha1, pattern(63), "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
      {Sha::sha1, pattern(64), "bede92be29c3874e1b54ddc77988d606fc857a8e"},
      {Sha::sha256, pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {Sha::sha256, pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {Sha::sha256, pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {Sha::sha256, pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {Sha::sha384, pattern(111),
       "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4a26dbc31"},
      {Sha::sha384, pattern(112),
       "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1cd8af22a"},
      {Sha::sha512, pattern(127),
       "e0b6a20f1c0c88970a9340152cd5a1c1ecf3d3b8de55102741879438079473540133b812706e5dbec322c8c9523b6fc8"
       "c6d16ee626e87ad5fe3d2916afedc369"},
      {Sha::sha512, pattern(128),
       "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4"
       "741d163578515dfd2ff756ddfe4d47b1"},
  };
  for (Vector const &v : vectors) {
    SCOPED_TRACE(std::string(q9image::sha_name(v.which)) + " of " + std::to_string(v.message.size()) +
                 " bytes");
    EXPECT_EQ(digest_of(v.which, v.message), v.digest);
  }
}

TEST(Sha, PiecesGiveTheDigestOfTheWhole) {
  const std::string m = pattern(1000);
  for (Sha which : {Sha::sha1, Sha::sha256, Sha::sha384, Sha::sha512})
    for (size_t piece : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 999u}) {
      SCOPED_TRACE(std::string(q9image::sha_name(which)) + " in pieces of " + std::to_string(piece));
      q9image::Sha_hasher h(which);
      // The last piece is cut to what remains: pieces of 127 bytes give seven full ones, 889
      // bytes, and then 111.
      for (size_t at = 0; at < m.size(); at += piece)
        h.add(m.data() + at, std::min(piece, m.size() - at));
      // This compares two ways of hashing with each other; that the one-call digest is right rests
      // on the known answers above.
      EXPECT_EQ(q9image::hex_of(h.finish()), digest_of(which, m));
    }
}

TEST(Sha, NamesAndSizes) {
  const struct {
    const char *name;
    Sha which;
    size_t size;
  } rows[] = {{"sha1", Sha::sha1, 20}, {"sha256", Sha::sha256, 32}, {"sha384", Sha::sha384, 48},
              {"sha512", Sha::sha512, 64}};
  for (auto const &r : rows) {
    // For the rows after the first, the start value differs from the expected one, so equality
    // there shows that the lookup stored its result.
    Sha found = Sha::sha1;
    EXPECT_TRUE(q9image::sha_by_name(r.name, &found)) << r.name;
    EXPECT_EQ(found, r.which) << r.name;
    EXPECT_EQ(q9image::sha_size(r.which), r.size) << r.name;
    EXPECT_EQ(q9image::sha_digest(r.which, "", 0).size(), r.size) << r.name;
  }
  // A failed lookup must leave the output as it was. The names cover an empty string, a bare
  // prefix, upper case, a trailing space and another algorithm, so the match has to be exact.
  Sha unchanged = Sha::sha384;
  for (const char *bad : {"", "sha", "SHA256", "sha256 ", "md5"}) {
    EXPECT_FALSE(q9image::sha_by_name(bad, &unchanged)) << bad;
    EXPECT_EQ(unchanged, Sha::sha384) << bad;
  }
}

}  // namespace
