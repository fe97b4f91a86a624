#include "pe_checksum.h"

namespace q9image {

void Pe_checksum::add(uint64_t offset, const uint8_t *p, size_t size) {
  // A byte at an odd offset is the high half of its word. The running sum
  // is folded now and then so that it never overflows.
  uint64_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    uint64_t at = offset + i;
    if (at >= field_ && at < field_ + 4) continue;
    sum += uint64_t(p[i]) << ((at & 1) * 8);
    if ((i & 0xffffff) == 0xffffff) sum = (sum & 0xffffffff) + (sum >> 32);
  }
  sum_ += sum;
}

uint32_t Pe_checksum::value(uint64_t file_size) const {
  uint64_t sum = sum_;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint32_t(sum + file_size);
}

}  // namespace q9image
