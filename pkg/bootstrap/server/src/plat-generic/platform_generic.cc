// The generic UEFI platform: console, reset and what the kernel needs to
// find the rest of the machine.
// Layer: platform and board [loader_platform].
#include "platform_generic.h"

#include <stdio.h>
#include <string.h>

#include "../cpu.h"
#include "../boot_lists.h"
#include "../fdt.h"
#include "../firmware_hooks.h"
#include "../reset.h"
#include "../fw-uefi/efi_ram_map.h"
#include "../fw-uefi/efi_state.h"
#include "../include/firmware_tables_layout.h"
#include "../include/kernel_options_layout.h"
#include "../kernel_info.h"
#include "../include/le_bytes.h"
#include "../page.h"
#include "../support.h"
#include "generic_console.h"

namespace {

const char devicetree_region_name[] = ".devicetree";
// Root regions of the modules the root task is handed carry this sub-type.
constexpr uint8_t module_sub_type = 7;

uint32_t be32(const void *p) {
  auto b = static_cast<const unsigned char *>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

void Devicetree_module::fill_entry(q9util_q9mod_entry *entry) {
  unsigned long room = page::up(size);
  unsigned long at = mem_manager->find_free_ram(room, 0, ~0ull, page::size_exp);
  if (!at) panic("fatal: could not find free RAM for the devicetree: %lu bytes\n", room);
  regions_list.add(
      Region::start_size(at, room, devicetree_region_name, Region::Root, module_sub_type, false));
  claim_memory(at, at + room - 1, Claim_use::Data);
  memcpy(reinterpret_cast<void *>(at), tree, size);
  entry->start = at;
  entry->end = at + size;
}

bool Platform_generic::read_description() {
  fdt_bytes_ = state_->device_tree
                   ? efi_mapped_bytes(state_->system_table->BootServices,
                                      reinterpret_cast<unsigned long long>(state_->device_tree),
                                      Fdt::firmware_max_size)
                   : 0;
  return find_console_uart(*state_, fdt_bytes_, &console_uart_);
}

void Platform_generic::init() {
  if (!read_description()) return;
  if (!install_console_uart(console_uart_, *firmware_console_, uart_regs_))
    printf("  Console: no driver takes the UART; the firmware's stays\n");
}

// The firmware's ResetSystem, then PSCI (Efi_reset): the machine's own
// reset registers are not known here.
void Platform_generic::reboot() { firmware_reset(); }

void Platform_generic::add_internal_modules(Internal_module_list &list) {
  // The header read as before, not the whole tree again: the kernel reads it itself.
  Fdt_blocks blocks;
  if (!state_->device_tree || fdt_check_header(state_->device_tree, fdt_bytes_, &blocks)) return;
  devicetree_.tree = state_->device_tree;
  devicetree_.size = be32(static_cast<const unsigned char *>(state_->device_tree) + fdt::off_totalsize);
  devicetree_.cmdline = Devicetree_module::name;
  devicetree_.next = list.first;
  list.first = &devicetree_;
  ++list.count;
}

void Platform_generic::kernel_uart(unsigned char *out) const { describe_kernel_uart(console_uart_, out); }

uint32_t Platform_generic::kernel_uart_flags() const {
  return console_uart_.kind == Uart_desc::Kind::None ? 0 : uint32_t(kopts::F_uart_valid);
}

// The platform word: the ACPI root pointer, 0 when the firmware has none.
void Platform_generic::fill_kernel_options(Kernel_options *options) {
  memory_barrier();
  le_write64(options->raw + kopts::off_platform_word, reinterpret_cast<unsigned long>(state_->rsdp));
}
