// The devicetree reader on arbitrary bytes: the console finder, the PSCI
// node lookup, and every generic binding on every node the walk reaches.
// The input is the blob and its size the bytes the reader may read; any
// read outside is a finding.
//
// Input: the blob.
#include <stddef.h>
#include <stdint.h>

#include "pkg/bootstrap/server/src/ARCH-arm64/psci.h"
#include "pkg/bootstrap/server/src/fdt.h"

namespace {

// Keeps results alive so that nothing read is optimised away.
volatile uint64_t sink;

void every_binding(const Fdt &t) {
  Fdt_walk walk(t);
  unsigned nodes = 0;
  for (Fdt_node n; walk.next(&n) && nodes < 256; ++nodes) {
    uint64_t a = 0, s = 0;
    uint32_t v = 0;
    unsigned cells = 0;
    const char *str = nullptr;
    Fdt_node other;
    sink = t.name(n) != nullptr;
    sink = t.reg(n, 0, &a, &s) + a + s;
    sink = t.reg(n, 1, &a, &s) + a + s;
    sink = t.cpu_address(n, 0, &a) + a;
    sink = t.cpu_address(n, 1, &a, &s) + a + s;
    sink = t.parent(n, &other) + other.index;
    if (t.u32_property(n, "interrupt-parent", &v)) sink = t.find_phandle(v, &other);
    sink = t.gic_interrupt(n, &v) + v;
    sink = t.clock_frequency(n, &v) + v;
    sink = t.address_cells(n, &cells) + t.size_cells(n, &cells) + cells;
    sink = t.is_enabled(n) + t.is_compatible(n, "arm,pl011");
    sink = t.string_property(n, "stdout-path", &str) && str;
    if (t.string_property(n, "stdout-path", &str)) sink = t.find_path(str, &other);
    sink = t.first_child(n, &other) + t.next_sibling(n, &other);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Uart_desc d;
  const char *ignored = nullptr;
  if (!fdt_find_console(data, size, &d, &ignored)) sink = ignored != nullptr;
  else sink = d.base + d.irq + d.clock + d.baud;
  sink = fdt_psci_method(data, size) != nullptr;
  Fdt t;
  if (t.open(data, size)) every_binding(t);
  return 0;
}
