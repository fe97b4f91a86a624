// The memory-size probe: RAM that repeats at its size shows a marker written
// at address 0 again at the first power of two at or above that size.
// Layer: platform and board [loader_platform].
#include "ram_scan.h"

#include <stdio.h>

#include "phys.h"
#include "loader_image.h"
#include "boot_lists.h"

namespace {

const uint64_t Mib = 1ull << 20;
const uint64_t Scan_ceiling = 0x80000000;  // addresses from here on are never probed
const uint64_t Marker = 0x12345678;

// The first probe address: the smallest power of two of at least 1 MiB at or
// above the image end, so that the probe writes nothing into the image.
uint64_t first_probe_address() {
  uint64_t top = loaded_image_end();
  if (image_end() > top) top = image_end();
  uint64_t limit = Scan_ceiling;
  if (top < Scan_ceiling) limit = (top + Mib - 1) & ~(Mib - 1);
  uint64_t s = Mib;
  while (s < limit) s <<= 1;
  return s;
}

}  // namespace

void scan_ram() {
  uint64_t s = first_probe_address();
  printf("  Scanning up to %ld MB RAM, starting at offset %ldMB\n", long(Scan_ceiling >> 20),
         long(s >> 20));

  for (uint64_t a = s; a < Scan_ceiling; a <<= 1) phys_write64(a, 0);
  phys_write64(0, Marker);

  uint64_t size = Scan_ceiling;
  const char *note = "";
  for (uint64_t a = s; a < Scan_ceiling; a <<= 1) {
    if (phys_read64(a) == Marker) {
      size = a;
      note = " (Limited by Scan)";
      break;
    }
  }

  printf("  Memory size is %ldMB%s (%08lx - %08lx)\n", long(size >> 20), note, 0ul,
         (unsigned long)(size - 1));
  ram_list.add(Region(0, size - 1, ".ram", Region::Ram, 0, false));
}
