// The generic UEFI platform: console, reset and what the kernel needs to
// find the rest of the machine.
#include "platform_generic.h"

#include <stdio.h>
#include <string.h>

#include "../ARCH-arm64/cpu.h"
#include "../boot_lists.h"
#include "../firmware_hooks.h"
#include "../fw-uefi/efi_ram_map.h"
#include "../fw-uefi/efi_state.h"
#include "../include/firmware_tables_layout.h"
#include "../include/le_bytes.h"
#include "../page.h"
#include "../support.h"

namespace {

const char devicetree_region_name[] = ".devicetree";
// Root regions of the modules the root task is handed carry this sub-type.
constexpr uint8_t module_sub_type = 7;

}  // namespace

void Devicetree_module::fill_entry(q9util_q9mod_entry *entry) {
  unsigned long room = page::up(size);
  unsigned long at = mem_manager->find_free_ram(room, 0, ~0ull, page::size_exp);
  if (!at) panic("fatal: could not find free RAM for the devicetree: %lu bytes\n", room);
  mem_manager->regions->add(
      Region::start_size(at, room, devicetree_region_name, Region::Root, module_sub_type, false));
  claim_memory(at, at + room - 1, Claim_use::Data);
  memcpy(reinterpret_cast<void *>(at), tree, size);
  entry->start = at;
  entry->end = at + size;
}

void Platform_generic::init() {}

// The firmware's ResetSystem, then PSCI (Efi_reset): the machine's own
// reset registers are not known here.
void Platform_generic::reboot() { firmware_reset(); }

// The platform word: the ACPI root pointer, 0 when the firmware has none.
void Platform_generic::fill_kernel_options(Kernel_options *options) {
  memory_barrier();
  le_write64(options->raw + kopts::off_platform_word, reinterpret_cast<unsigned long>(state_->rsdp));
}
