// The ACPI readers on arbitrary memory: the root pointer, the root table,
// the table lookup, the SPCR console and the FADT's PSCI flags. The input is
// physical memory from fuzz_base; the root pointer is its first byte, and
// every address the tables give is reached only inside it: any read outside
// is a finding.
//
// Input: the memory image.
#include <stddef.h>
#include <stdint.h>

#include "pkg/bootstrap/server/src/ARCH-arm64/psci.h"
#include "pkg/bootstrap/server/src/acpi_tables.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"

namespace {

// Where the seeds' tables lie (fuzz/seeds/acpi).
constexpr uint64_t fuzz_base = 0x40000000;

struct Image {
  const uint8_t *data;
  size_t size;
};

const unsigned char *map_image(uint64_t address, uint64_t size, void *context) {
  auto image = static_cast<const Image *>(context);
  if (address < fuzz_base) return nullptr;
  uint64_t off = address - fuzz_base;
  if (off > image->size || size > image->size - off) return nullptr;
  return image->data + off;
}

volatile uint64_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Image image = {data, size};
  Acpi_memory memory = {map_image, &image};
  Uart_desc d;
  const char *ignored = nullptr;
  if (!acpi_find_console(fuzz_base, memory, &d, &ignored)) sink = ignored != nullptr;
  else sink = d.base + d.irq + d.baud + d.reg_shift + d.io_width;
  Psci_conduit conduit;
  sink = acpi_psci_conduit(fuzz_base, memory, &conduit);
  Acpi_tables tables;
  uint32_t length = 0;
  static const char *const signatures[] = {"APIC", "GTDT", "DSDT", "MCFG", "DBG2"};
  if (tables.open(fuzz_base, memory))
    for (const char *signature : signatures) sink = (tables.find(signature, &length) != nullptr) + length;
  return 0;
}
