// The PE checksum: the file as 16-bit little-endian words, the checksum field
// left out, added with end-around carry, plus the file length. Additive, so
// that parts of the file can be summed apart (and on several threads) and
// then combined.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace q9image {

class Pe_checksum {
public:
  explicit Pe_checksum(uint64_t field_offset) : field_(field_offset) {}
  // Bytes at a file offset; any offset, any length.
  void add(uint64_t offset, const uint8_t *bytes, size_t size);
  void add(const Pe_checksum &part) { sum_ += part.sum_; }
  uint32_t value(uint64_t file_size) const;

private:
  uint64_t field_;
  uint64_t sum_ = 0;
};

}  // namespace q9image
