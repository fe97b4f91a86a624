// SHA-1 and the SHA-2 family, straight from FIPS 180-4.
#include "sha.h"

#include <string.h>

namespace q9image {

namespace {

// Computes SHA-1, SHA-256, SHA-384 and SHA-512 digests, in one call or over data fed in pieces. A
// Sha_hasher is set up with the initial state of its algorithm, add collects input into whole
// blocks and passes each to the matching compression function, and finish pads the message and
// writes out the state. SHA-1 and SHA-256 work on the 32-bit state, SHA-384 and SHA-512 on the
// 64-bit one. Since finish feeds the padding through add, a hasher yields one digest and is then
// used up. The remaining functions map algorithms to sizes and names and print digests as hex.
const uint32_t k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One constant per round, 80 against the 64 of k256, whose entries are the upper halves of the
// first 64 here.
const uint64_t k512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// The count has to lie between 1 and 31, as a shift by the full width is undefined; the callers
// pass constants in that range. rotr64 likewise needs 1 to 63.
uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Assembles the value byte by byte, so it needs neither alignment nor a particular host byte
// order: 12 34 56 78 gives 0x12345678. The casts come before the shifts, because a byte promoted
// to int could overflow when shifted by 24.
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool wide(Sha which) { return which == Sha::sha384 || which == Sha::sha512; }
size_t block_size(Sha which) { return wide(which) ? 128 : 64; }

void sha1_block(uint32_t *h, const uint8_t *p) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = be32(p + 4 * t);
  // Each word depends on earlier ones, so the schedule has to be filled in ascending order. The
  // rotation by one is what sets SHA-1 apart from its predecessor SHA-0.
  for (int t = 16; t < 80; ++t) w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) f = (b & c) | (~b & d), k = 0x5a827999;
    else if (t < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
    else if (t < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
    else f = b ^ c ^ d, k = 0xca62c1d6;
    uint32_t temp = rotl32(a, 5) + f + e + k + w[t];
    // The order matters: each variable takes its neighbour's old value before that one is
    // overwritten, and temp was computed while all five were still unchanged.
    e = d, d = c, c = rotl32(b, 30), b = a, a = temp;
  }
  // Adding the block's result to the previous state chains the blocks together; the sums wrap
  // modulo 2^32.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

void sha256_block(uint32_t *h, const uint8_t *p) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = be32(p + 4 * t);
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  // v holds the working variables a to h of the standard as v[0] to v[7]; h itself stays untouched
  // until the final addition.
  uint32_t v[8];
  memcpy(v, h, sizeof v);
  for (int t = 0; t < 64; ++t) {
    uint32_t s1 = rotr32(v[4], 6) ^ rotr32(v[4], 11) ^ rotr32(v[4], 25);
    uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + ch + k256[t] + w[t];
    uint32_t s0 = rotr32(v[0], 2) ^ rotr32(v[0], 13) ^ rotr32(v[0], 22);
    uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // Moves a to g up one place to b to h; the ranges overlap, hence memmove. t1, s0 and maj must
    // be computed before this, as they use the old positions. Afterwards v[4] holds the old d, to
    // which t1 is added, and v[0] is replaced.
    memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i) h[i] += v[i];
}

// The same scheme as sha256_block with 64-bit words, 128-byte blocks, 80 rounds and other rotation
// counts. SHA-384 uses it too, differing only in its initial state and shorter output.
void sha512_block(uint64_t *h, const uint8_t *p) {
  uint64_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = be64(p + 8 * t);
  for (int t = 16; t < 80; ++t) {
    uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
    uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint64_t v[8];
  memcpy(v, h, sizeof v);
  for (int t = 0; t < 80; ++t) {
    uint64_t s1 = rotr64(v[4], 14) ^ rotr64(v[4], 18) ^ rotr64(v[4], 41);
    uint64_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint64_t t1 = v[7] + s1 + ch + k512[t] + w[t];
    uint64_t s0 = rotr64(v[0], 28) ^ rotr64(v[0], 34) ^ rotr64(v[0], 39);
    uint64_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i) h[i] += v[i];
}

}  // namespace

Sha_hasher::Sha_hasher(Sha which) : which_(which) {
  static const uint32_t sha1_init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  static const uint32_t sha256_init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static const uint64_t sha384_init[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507,
                                          0x9159015a3070dd17, 0x152fecd8f70e5939,
                                          0x67332667ffc00b31, 0x8eb44a8768581511,
                                          0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  static const uint64_t sha512_init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b,
                                          0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                          0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  // Both states are cleared first, so the words an algorithm doesn't use, such as those after
  // SHA-1's five, have a defined value.
  memset(h32_, 0, sizeof h32_);
  memset(h64_, 0, sizeof h64_);
  if (which == Sha::sha1) memcpy(h32_, sha1_init, sizeof sha1_init);
  if (which == Sha::sha256) memcpy(h32_, sha256_init, sizeof sha256_init);
  if (which == Sha::sha384) memcpy(h64_, sha384_init, sizeof sha384_init);
  if (which == Sha::sha512) memcpy(h64_, sha512_init, sizeof sha512_init);
}

void Sha_hasher::block(const uint8_t *p) {
  if (which_ == Sha::sha1) sha1_block(h32_, p);
  else if (which_ == Sha::sha256) sha256_block(h32_, p);
  else sha512_block(h64_, p);
}

void Sha_hasher::add(const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t room = block_size(which_);
  // Counts the padding as well when finish calls this, which is why finish takes the message
  // length beforehand.
  bytes_ += size;
  while (size > 0) {
    // Takes what fits in the block or what is left, whichever is smaller. With 60 bytes buffered
    // and 10 more for SHA-256, 4 complete the block and 6 start the next.
    size_t n = room - used_ < size ? room - used_ : size;
    memcpy(buffer_ + used_, p, n);
    used_ += n, p += n, size -= n;
    // A full block is processed at once, so used_ is below the block size whenever add returns;
    // finish relies on that.
    if (used_ == room) {
      block(buffer_);
      used_ = 0;
    }
  }
}

// The padding: 0x80, zeros, and the message length in bits as the last 8
// bytes (the upper half of SHA-512's 128-bit length is 0 here).
std::vector<uint8_t> Sha_hasher::finish() {
  size_t room = block_size(which_), length_field = wide(which_) ? 16 : 8;
  // Has to be read before the padding is added, since add raises bytes_.
  uint64_t bits = bytes_ * 8;
  uint8_t pad[256] = {0x80};
  // Leaves exactly 8 bytes of the last block for the length. For SHA-256, 3 buffered bytes give 64
  // - 3 - 8 = 53 bytes of padding; 56 leave no room for the length, so a second block is used and
  // the padding is 128 - 56 - 8 = 64. For SHA-512 the limit is 112, and the padding's last 8 zeros
  // form the upper half of the length.
  size_t pad_size = (used_ < room - length_field ? room : 2 * room) - used_ - 8;
  add(pad, pad_size);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (56 - 8 * i));
  add(length, 8);
  std::vector<uint8_t> out(sha_size(which_));
  // Writes the state words high byte first. The output size does the truncation: SHA-384 stops
  // after 48 bytes, that is six of its eight words.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = wide(which_) ? uint8_t(h64_[i / 8] >> (56 - 8 * (i % 8)))
                          : uint8_t(h32_[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::vector<uint8_t> sha_digest(Sha which, const void *data, size_t size) {
  Sha_hasher h(which);
  h.add(data, size);
  return h.finish();
}

size_t sha_size(Sha which) {
  switch (which) {
    case Sha::sha1: return 20;
    case Sha::sha256: return 32;
    case Sha::sha384: return 48;
    default: return 64;
  }
}

const char *sha_name(Sha which) {
  switch (which) {
    case Sha::sha1: return "sha1";
    case Sha::sha256: return "sha256";
    case Sha::sha384: return "sha384";
    default: return "sha512";
  }
}

bool sha_by_name(const std::string &name, Sha *which) {
  // Compares with the names sha_name returns, so the two can't drift apart. The match is exact and
  // case-sensitive, and *which is left alone when nothing matches.
  for (Sha s : {Sha::sha1, Sha::sha256, Sha::sha384, Sha::sha512})
    if (name == sha_name(s)) {
      *which = s;
      return true;
    }
  return false;
}

std::string hex_of(std::vector<uint8_t> const &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The high digit goes first, and each byte gives two: 0x0a becomes "0a".
  for (uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

}  // namespace q9image
