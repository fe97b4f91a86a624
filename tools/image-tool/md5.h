// MD5 message digest (RFC 1321).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace q9image {

class Md5 {
public:
  Md5();
  void update(const void *data, size_t size);
  // Ends the computation; the object is spent afterwards.
  void finish(uint8_t digest[16]);

private:
  void block(const uint8_t *p);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes so far
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

// The digest as 32 lower-case hexadecimal digits.
std::string md5_hex(const void *data, size_t size);

}  // namespace q9image
