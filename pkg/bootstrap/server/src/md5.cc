// MD5 (RFC 1321): no heap, no C++ library, only the C string functions.
// Layer: support [loader_support].
#include "md5.h"

#include <string.h>

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
const unsigned shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// The 64 steps written out: the same rounds as RFC 1321, but without the
// per-step branches and index arithmetic, which made hashing several times
// slower than coreutils' md5sum.
#define MD5_STEP(f, a, b, c, d, k, i) a = b + rotl(a + f(b, c, d) + sines[i] + m[k], shifts[i])
#define MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define MD5_H(x, y, z) (x ^ y ^ z)
#define MD5_I(x, y, z) (y ^ (x | ~z))
#define MD5_ROUND(f, k0, k1, k2, k3, i)  \
  MD5_STEP(f, a, b, c, d, k0, i);        \
  MD5_STEP(f, d, a, b, c, k1, i + 1);    \
  MD5_STEP(f, c, d, a, b, k2, i + 2);    \
  MD5_STEP(f, b, c, d, a, k3, i + 3)

void md5_block(uint32_t h[4], const uint8_t *p) {
  uint32_t m[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The message words are little-endian, as the machine's: one copy, which
  // compilers otherwise turn into byte loads and vector shuffles. The
  // builtin, because a freestanding build would call memcpy for it; inline,
  // the words are loaded straight from the input.
  __builtin_memcpy(m, p, sizeof m);
#else
  for (unsigned i = 0; i < 16; ++i)
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
#endif
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  MD5_ROUND(MD5_F, 0, 1, 2, 3, 0);
  MD5_ROUND(MD5_F, 4, 5, 6, 7, 4);
  MD5_ROUND(MD5_F, 8, 9, 10, 11, 8);
  MD5_ROUND(MD5_F, 12, 13, 14, 15, 12);
  MD5_ROUND(MD5_G, 1, 6, 11, 0, 16);
  MD5_ROUND(MD5_G, 5, 10, 15, 4, 20);
  MD5_ROUND(MD5_G, 9, 14, 3, 8, 24);
  MD5_ROUND(MD5_G, 13, 2, 7, 12, 28);
  MD5_ROUND(MD5_H, 5, 8, 11, 14, 32);
  MD5_ROUND(MD5_H, 1, 4, 7, 10, 36);
  MD5_ROUND(MD5_H, 13, 0, 3, 6, 40);
  MD5_ROUND(MD5_H, 9, 12, 15, 2, 44);
  MD5_ROUND(MD5_I, 0, 7, 14, 5, 48);
  MD5_ROUND(MD5_I, 12, 3, 10, 1, 52);
  MD5_ROUND(MD5_I, 8, 15, 6, 13, 56);
  MD5_ROUND(MD5_I, 4, 11, 2, 9, 60);
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

#undef MD5_ROUND
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F
#undef MD5_STEP

}  // namespace

void md5_init(Md5_state *s) {
  s->h[0] = 0x67452301;
  s->h[1] = 0xefcdab89;
  s->h[2] = 0x98badcfe;
  s->h[3] = 0x10325476;
  s->length = 0;
  s->buffered = 0;
}

void md5_update(Md5_state *s, const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  s->length += size;
  if (s->buffered) {
    size_t take = 64 - s->buffered < size ? 64 - s->buffered : size;
    memcpy(s->buffer + s->buffered, p, take);
    s->buffered += take;
    p += take;
    size -= take;
    if (s->buffered < 64) return;
    md5_block(s->h, s->buffer);
    s->buffered = 0;
  }
  for (; size >= 64; p += 64, size -= 64) md5_block(s->h, p);  // whole blocks straight from the input
  memcpy(s->buffer, p, size);
  s->buffered = size;
}

void md5_final(Md5_state *s, uint8_t digest[md5_digest_size]) {
  uint64_t bits = s->length * 8;
  static const uint8_t pad[64] = {0x80};
  size_t pad_len = s->buffered < 56 ? 56 - s->buffered : 120 - s->buffered;
  md5_update(s, pad, pad_len);
  uint8_t len_bytes[8];
  for (unsigned i = 0; i < 8; ++i) len_bytes[i] = uint8_t(bits >> (8 * i));
  md5_update(s, len_bytes, 8);
  for (unsigned i = 0; i < md5_digest_size; ++i) digest[i] = uint8_t(s->h[i / 4] >> (8 * (i % 4)));
}

void md5_text(const uint8_t digest[md5_digest_size], char text[md5_text_size]) {
  static const char hex[] = "0123456789abcdef";
  for (unsigned i = 0; i < md5_digest_size; ++i) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 15];
  }
  text[2 * md5_digest_size] = '\0';
}

void md5_text_of(const void *data, size_t size, char text[md5_text_size]) {
  Md5_state s;
  md5_init(&s);
  md5_update(&s, data, size);
  uint8_t digest[md5_digest_size];
  md5_final(&s, digest);
  md5_text(digest, text);
}
