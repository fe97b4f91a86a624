// The checks on a described UART before the loader drives it.
// Layer: platform and board [loader_platform].
#include "uart_check.h"

#include "../cpu.h"
#include "../drivers/cadence_uart.h"
#include "../drivers/ns16550_uart.h"
#include "../drivers/pl011_uart.h"
#include "../fw-uefi/efi_map_query.h"
#include "../page.h"

namespace {

constexpr unsigned ns16550_registers = 8;

const char *layout_refusal(Uart_desc const &uart) {
  // The spacing is 1 << reg_shift bytes: shift 0 admits only one-byte accesses, shift 2 widths up
  // to 4.
  if (uart.kind == Uart_desc::Kind::Ns16550 && uart.io_width > (1u << uart.reg_shift))
    return "16550 access width wider than its register spacing (reg-io-width above 1 << reg-shift)";
  // Width zero is tested first, since the remainder would otherwise divide by zero.
  if (uart.io_width == 0 || uart.base % uart.io_width != 0)
    return "UART address not aligned to its access width";
  if (uart.size_given && uart.size < uart_register_window(uart))
    return "reg size smaller than the driver's register window";
  return nullptr;
}

// Every page of [first, last] as the firmware's translation maps it.
const char *mapping_refusal(uint64_t first, uint64_t last) {
  // The loop has no end condition of its own: it leaves from inside, before p could step past the
  // last page and wrap.
  for (uint64_t p = page::down(first);; p += page::size) {
    uint64_t par = translate_read(p);
    if (par_faults(par)) return "not mapped by the firmware";
    if (!par_is_device_memory(par))
      return "mapped by the firmware as normal memory, not as a device";
    if (par_physical_page(par) != p) return "mapped by the firmware at another physical address";
    // p never exceeds last here, so the difference cannot wrap. With 0x1000-byte pages and a range
    // 0x9000040 to 0x900103f, the first page leaves 0x103f and the loop goes on; the second leaves
    // 0x3f and ends it.
    if (last - p < page::size) return nullptr;
  }
}

}  // namespace

uint64_t uart_register_window(Uart_desc const &uart) {
  switch (uart.kind) {
    case Uart_desc::Kind::Pl011:
    case Uart_desc::Kind::Sbsa: return Pl011_uart::Irq_clear + 4;
    case Uart_desc::Kind::Cadence: return Cadence_uart::Baud_divider + 4;
    case Uart_desc::Kind::Ns16550: return uint64_t(ns16550_registers) << uart.reg_shift;
    case Uart_desc::Kind::None: break;
  }
  return 0;
}

const char *uart_refusal(Uart_desc const &uart, Efi_memory_map const *map) {
  if (const char *why = layout_refusal(uart)) return why;
  uint64_t window = uart_register_window(uart), last;
  unsigned bits = physical_address_bits();
  // An empty window must be caught before window - 1 wraps. The bits < 64 test keeps the shift
  // defined; with 40 bits, a last byte of 0xffffffffff passes and 0x10000000000 is refused.
  if (window == 0 || __builtin_add_overflow(uart.base, window - 1, &last) ||
      (bits < 64 && last >> bits != 0))
    return "at or above the processor's physical address range";
  if (!map) return "no memory map from the firmware to check it against";
  EFI_MEMORY_DESCRIPTOR d;
  if (efi_map_memory_in(*map, uart.base, last, &d))
    return "inside memory the firmware's map describes";
  // The page walk relies on last not lying below base, which the overflow check above ensures.
  return mapping_refusal(uart.base, last);
}
