/*
 * Keeps 64-bit physical words in a sparse map under their aliased offset; a misaligned address
 * throws before anything is stored or logged, and the log keeps the full address.
 */
#include "fake_phys.h"

#include <stdexcept>

#include "pkg/bootstrap/server/src/phys.h"

Fake_phys fake_phys;

static void check_access(uint64_t pa) {
  if (pa % 8) throw std::logic_error("unaligned 64-bit physical access");
}

uint64_t phys_read64(uint64_t pa) {
  check_access(pa);
  auto w = fake_phys.words.find(fake_phys.offset(pa));
  uint64_t v = w == fake_phys.words.end() ? fake_phys.fill : w->second;
  fake_phys.log.push_back({false, pa, v});
  return v;
}

void phys_write64(uint64_t pa, uint64_t value) {
  check_access(pa);
  fake_phys.words[fake_phys.offset(pa)] = value;
  fake_phys.log.push_back({true, pa, value});
}
