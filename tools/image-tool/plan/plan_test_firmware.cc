// The test firmware's on-chip memory, as its memory map reports it
// (test-firmware/zcu102/memory_map.cc): boot services code up to its .bss,
// boot services data (.bss, pool, page tables, stack) up to the stack top,
// free pages up to the hand-off page, runtime data from there.
#include "plan_test_firmware.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common.h"
#include "include/le_bytes.h"
#include "pkg/bootstrap/server/src/include/fw_abi.h"

namespace plan {

namespace {

constexpr uint64_t page = 4096;
constexpr uint64_t ocm_last = 0xffffffff;
constexpr uint32_t sht_symtab = 2;

// The value of each named symbol of an ELF64 file; false when a name is missing.
bool symbols(std::vector<unsigned char> const &f, const char *const names[], uint64_t values[],
             unsigned count) {
  if (f.size() < 64 || memcmp(f.data(), "\x7f" "ELF\x02\x01", 6) != 0) return false;
  uint64_t shoff = le_read64(&f[40]);
  unsigned shentsize = le_read16(&f[58]), shnum = le_read16(&f[60]);
  unsigned found = 0;
  for (unsigned i = 0; i < shnum; ++i) {
    uint64_t s = shoff + uint64_t(i) * shentsize;
    if (shentsize < 64 || s + 64 > f.size() || le_read32(&f[s + 4]) != sht_symtab) continue;
    uint64_t off = le_read64(&f[s + 24]), size = le_read64(&f[s + 32]);
    unsigned link = le_read32(&f[s + 40]);
    uint64_t entsize = le_read64(&f[s + 56]);
    uint64_t strs = shoff + uint64_t(link) * shentsize;
    if (entsize < 24 || off + size > f.size() || strs + 64 > f.size()) return false;
    uint64_t str_off = le_read64(&f[strs + 24]), str_size = le_read64(&f[strs + 32]);
    if (str_off + str_size > f.size()) return false;
    for (uint64_t e = off; e + 24 <= off + size; e += entsize) {
      uint32_t name = le_read32(&f[e]);
      if (name >= str_size) continue;
      const char *text = reinterpret_cast<const char *>(&f[str_off + name]);
      for (unsigned k = 0; k < count; ++k)
        if (strncmp(text, names[k], str_size - name) == 0) {
          values[k] = le_read64(&f[e + 8]);
          found |= 1u << k;
        }
    }
  }
  return found == (1u << count) - 1;
}

}  // namespace

Test_firmware_map test_firmware_map() {
  Test_firmware_map map;
  std::string dir = q9image::program_directory();
  static const char *const names[] = {"__bss_start", "__stack_top"};
  for (std::string candidate : {dir + "/firmware/fw.elf",
                                dir + "/../../arm64/test-firmware/zcu102/fw.elf"}) {
    std::ifstream in(candidate, std::ios::binary);
    if (!in) continue;
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t v[2];
    if (!symbols(f, names, v, 2)) continue;
    uint64_t data = v[0] & ~(page - 1), free = (v[1] + page - 1) & ~(page - 1);
    if (!(FW_OCM_BASE <= data && data <= free && free <= FW_HANDOFF_ADDRESS)) continue;
    map.found = true;
    map.path = candidate;
    map.ocm = {{EfiBootServicesCode, FW_OCM_BASE, data - 1},
               {EfiBootServicesData, data, free - 1},
               {EfiConventionalMemory, free, FW_HANDOFF_ADDRESS - 1},
               {EfiRuntimeServicesData, FW_HANDOFF_ADDRESS, ocm_last}};
    map.stack = v[1] - 0x800;
    return map;
  }
  map.ocm = {{EfiBootServicesData, FW_OCM_BASE, ocm_last}};
  map.stack = FW_HANDOFF_ADDRESS - 0x1000;
  return map;
}

}  // namespace plan
