// A devicetree file through the generic board, as `q9image plan
// --devicetree` (or a virt board's recorded tree) hands one over: the
// firmware's map vouches for the tree's pages, the board reads its
// description (how much of the tree is mapped, the UART it names and that
// UART's checks, the PSCI method), takes the UART over as the console,
// hands the tree on as a module (its copy placed in free RAM) and fills the
// kernel's UART record; what it printed goes out through that console. Any read outside the tree's pages is a finding.
//
// Input: the devicetree file, up to 256 KiB.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "pkg/bootstrap/server/src/drivers/ns16550_uart.h"
#include "pkg/bootstrap/server/src/drivers/register_block.h"
#include "pkg/bootstrap/server/src/drivers/pl011_uart.h"
#include "pkg/bootstrap/server/src/drivers/cadence_uart.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/include/kernel_options_layout.h"
#include "pkg/bootstrap/server/src/plat-generic/platform_generic.h"
#include "pkg/bootstrap/server/src/support.h"
#include "tests/unit/fakes/fake_efi_lib.h"

namespace {

volatile uint64_t sink;
constexpr size_t page_bytes = 4096;

// UART registers that always take a byte: each driver's transmit status
// reads as ready (the drivers' status registers lie at distinct offsets).
class Ready_uart_registers : public Register_block {
public:
  uint32_t read8(unsigned long offset) override { return status(offset); }
  uint32_t read16(unsigned long offset) override { return status(offset); }
  uint32_t read32(unsigned long offset) override { return status(offset); }
  void write8(unsigned long, uint32_t v) override { sink = v; }
  void write16(unsigned long, uint32_t v) override { sink = v; }
  void write32(unsigned long, uint32_t v) override { sink = v; }
  unsigned long reg_address(unsigned long offset) override { return offset; }

private:
  static uint32_t status(unsigned long offset) {
    switch (offset) {
      case Ns16550_uart::Line_status: return Ns16550_uart::Status_tx_empty | Ns16550_uart::Status_tx_idle;
      case Pl011_uart::Flags: return Pl011_uart::Flag_rx_empty;
      case Cadence_uart::Channel_status: return Cadence_uart::Status_tx_empty | Cadence_uart::Status_rx_empty;
      default: return 0;
    }
  }
};

// The firmware's console: drops what it is given, has no keys.
class Dropping_firmware_console : public Serial_device {
public:
  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool) override { return -1; }
  bool char_ready() override { return false; }
  int write(const char *, unsigned long count, bool) override { return int(count); }
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }
};

// The tree in whole pages of its own, zero behind its bytes, as the planner
// places a devicetree file; an allocation of exactly those pages.
struct Tree_pages {
  Tree_pages(const uint8_t *data, size_t size) : bytes((size + page_bytes - 1) / page_bytes * page_bytes) {
    base = static_cast<unsigned char *>(aligned_alloc(page_bytes, bytes));
    memset(base, 0, bytes);
    memcpy(base, data, size);
  }
  ~Tree_pages() { free(base); }
  size_t bytes;
  unsigned char *base;
};

void hand_over(Platform_generic &board) {
  board.init();
  Internal_module_list list;
  board.add_internal_modules(list);
  for (Internal_module *m = list.first; m; m = m->next) {
    q9util_q9mod_entry entry{};
    m->fill_entry(&entry);
    sink = entry.start + entry.end;
  }
  unsigned char uart_record[kopts::uart_size];
  board.kernel_uart(uart_record);
  sink = uart_record[0] + board.kernel_uart_flags();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Tree_pages tree(data, size);
  Fake_firmware fw;
  fw.add_memory(EfiBootServicesData, reinterpret_cast<uintptr_t>(tree.base), tree.bytes / page_bytes);
  efi_state = Efi_state{};
  efi_state.system_table = &fw.system_table;
  efi_state.image_handle = fw.image_handle;
  efi_state.device_tree = tree.base;
  Dropping_firmware_console firmware_console;
  Ready_uart_registers uart;
  Platform_generic board(&efi_state, &firmware_console);
  board.replace_uart_registers(&uart);
  fuzz::run_loader([&] {
    Serial_device *console = get_console_device();
    fuzz::reset_lists();
    // What the board printed goes out through the console it installed.
    auto restore = [&] {
      fflush(stdout);
      set_console_device(console);
    };
    try {
      hand_over(board);
    } catch (...) {
      restore();
      throw;
    }
    restore();
  });
  efi_state = Efi_state{};
  return 0;
}
