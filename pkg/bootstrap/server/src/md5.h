// MD5 message digest (RFC 1321) with fixed storage and a streaming interface:
// the image tool writes the modules' digests with it, and the loader can
// check them with the same code.
// Layer: support [loader_support].
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Md5_state {
  uint32_t h[4];
  uint64_t length;  // bytes so far
  uint8_t buffer[64];
  size_t buffered;
};

constexpr size_t md5_digest_size = 16;
constexpr size_t md5_text_size = 33;  // 32 lower-case hexadecimal digits and a NUL

void md5_init(Md5_state *s);
void md5_update(Md5_state *s, const void *data, size_t size);
// Ends the computation; the state must be initialised again before reuse.
void md5_final(Md5_state *s, uint8_t digest[md5_digest_size]);
void md5_text(const uint8_t digest[md5_digest_size], char text[md5_text_size]);
// The digest of size bytes at data, as text.
void md5_text_of(const void *data, size_t size, char text[md5_text_size]);
