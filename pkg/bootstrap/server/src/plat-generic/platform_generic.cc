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
#include "../ARCH-arm64/psci.h"
#include "../fw-uefi/efi_exit.h"
#include "../fw-uefi/efi_ram_map.h"
#include "../fw-uefi/efi_state.h"
#include "../fw-uefi/efi_tcg2.h"
#include "../include/firmware_tables_layout.h"
#include "../include/kernel_options_layout.h"
#include "../kernel_info.h"
#include "../include/le_bytes.h"
#include "../page.h"
#include "../phys_memory.h"
#include "../support.h"
#include "generic_console.h"

namespace {

const char devicetree_region_name[] = ".devicetree";
const char uefi_region_name[] = ".uefi";
// The record: its header and room for the largest map the loader reads.
constexpr unsigned long uefi_record_size = page::up(handover::header_size + Efi_memory_map_size);
// Root regions of the modules the root task is handed carry this sub-type.
constexpr uint8_t module_sub_type = 7;

uint32_t be32(const void *p) {
  auto b = static_cast<const unsigned char *>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint32_t handover_psci(Psci_conduit conduit) {
  return conduit == Psci_conduit::Hvc ? handover::Psci_hvc : handover::Psci_smc;
}

// Nothing of the firmware's is called any more: the loader has no console
// from here on (a kernel that returns meets the reboot prompt without one,
// which resets at once through the runtime services).
void forget_firmware_console() { set_console_device(nullptr); }

}  // namespace

// The record, filled next, goes where a search after this claim would put
// it; when that is right behind the copy, one claim takes both: a claim
// costs the firmware more than anything else the placement does.
void Devicetree_module::fill_entry(q9util_q9mod_entry *entry) {
  unsigned long room = page::up(size);
  unsigned long at = mem_manager->find_free_ram(room, 0, ~0ull, page::size_exp);
  if (!at) panic("fatal: could not find free RAM for the devicetree: %lu bytes\n", room);
  regions_list.add(
      Region::start_size(at, room, devicetree_region_name, Region::Root, module_sub_type, false));
  unsigned long long last = at + room - 1;
  if (record_next && record_next->place_at_if_lowest(at + room)) last += uefi_record_size;
  claim_memory(at, last, Claim_use::Data);
  phys_write(at, tree, size);
  entry->start = at;
  entry->end = at + size;
}

bool Uefi_module::place_at_if_lowest(unsigned long long address) {
  if (mem_manager->find_free_ram(uefi_record_size, 0, ~0ull, page::size_exp) != address)
    return false;
  claimed_at = address;
  return true;
}

void Uefi_module::fill_entry(q9util_q9mod_entry *entry) {
  unsigned long at = claimed_at ? claimed_at
                                : mem_manager->find_free_ram(uefi_record_size, 0, ~0ull, page::size_exp);
  if (!at) panic("fatal: could not find free RAM for the firmware's record: %lu bytes\n",
                 uefi_record_size);
  regions_list.add(Region::start_size(at, uefi_record_size, uefi_region_name, Region::Root,
                                      module_sub_type, false));
  if (!claimed_at) claim_memory(at, at + uefi_record_size - 1, Claim_use::Data);
  record = static_cast<unsigned char *>(phys_view(at, uefi_record_size));
  Psci_conduit conduit = psci_conduit_of_method(current_exception_level(), psci_method, state->rsdp);
  efi_write_handover(record, {state->system_table, state->image_handle, handover_psci(conduit),
                              uefi_record_size});
  entry->start = at;
  entry->end = at + uefi_record_size;
}

void Platform_generic::before_final_regions() {
  final_kept_ = false;
  if (!keep_boot_services || !uefi_.record ||
      !efi_record_current_map(state_->system_table->BootServices, uefi_.record) ||
      !read_final_memory(&kept_final_))
    return;
  final_kept_ = true;
  // Every Arch region of the list is one of the map's areas.
  for (Region *r = regions_list.begin(); r != regions_list.end();)
    if (r->type() == Region::Arch)
      regions_list.remove(r);
    else
      ++r;
  for (Region const &area : *kept_final_.areas) regions_list.add(area, true);
}

bool Platform_generic::leave_firmware(Final_memory *final) {
  forget_given_up_uart();
  if (!uefi_.record) return false;
  if (keep_boot_services) {
    efi_tcg2.append_final_events();
    // The record still holds the map before_final_regions read: the same lists.
    if (!final_kept_) return read_final_memory(final);
    *final = kept_final_;
    return true;
  }
  EFI_BOOT_SERVICES *boot_services = state_->system_table->BootServices;
  Efi_exit_result exit = efi_exit_boot_services(boot_services, state_->image_handle, uefi_.record);
  // Not asked to exit yet: the firmware and its console are all there.
  if (!exit.left && exit.attempts == 0)
    panic("fatal: the firmware's final memory map does not fit its record (status %lx): its "
          "boot services stay",
          (unsigned long)exit.status);
  // After a refused exit nothing but the map and the exit may be asked of
  // the firmware: the loader's own UART, if it has one, says why and takes
  // the key; without one the reset follows at once.
  if (!exit.left) {
    keep_console_without_firmware();
    panic("fatal: the firmware refused ExitBootServices %u times (status %lx): its boot services "
          "stay",
          exit.attempts, (unsigned long)exit.status);
  }
  mask_interrupts();
  forget_firmware_console();
  efi_tcg2.append_final_events();
  return read_final_memory(final);
}

// The lines since the record was filled (the regions, "Starting kernel")
// may have made the console give its UART up: the kernel is then told of
// none, as if the machine described none.
void Platform_generic::forget_given_up_uart() {
  if (!kernel_options_ || !uart_console_ || !uart_console_->gave_up()) return;
  kernel_uart(kernel_options_->raw + kopts::off_uart);
  unsigned char *flags = kernel_options_->raw + kopts::off_flags;
  le_write32(flags, le_read32(flags) & ~uint32_t(kopts::F_uart_valid));
}

Measurer *Platform_generic::tpm() { return efi_tcg2_measurer(state_->system_table); }

void Platform_generic::keep_console_without_firmware() {
  set_console_device(uart_console_ && uart_console_->without_firmware() ? uart_console_ : nullptr);
}

// One reading of the map serves the devicetree's extent and the UART checks
// (not kept: 32 KiB on the stack, as where RAM is read from it).
bool Platform_generic::read_description() {
  Efi_memory_map map;
  Efi_memory_map const *read =
      read_efi_memory_map(state_->system_table->BootServices, &map) ? &map : nullptr;
  fdt_bytes_ = state_->device_tree
                   ? efi_mapped_bytes(read, phys_address_of(state_->device_tree),
                                      Fdt::firmware_max_size)
                   : 0;
  return find_console_uart(*state_, fdt_bytes_, read, &console_uart_, &psci_method_);
}

// The UART found is named once it is the console, through the UART itself.
void Platform_generic::init() {
  if (!read_description()) return;
  uart_console_ = install_console_uart(console_uart_, *firmware_console_, uart_regs_);
  report_console_uart(console_uart_);
  if (!uart_console_)
    printf("  Console: no driver takes the UART; the firmware's stays\n");
}

// The firmware's ResetSystem, then PSCI (Efi_reset): the machine's own
// reset registers are not known here.
void Platform_generic::reboot() { firmware_reset(); }

// The record first, so that the devicetree comes first in the block.
void Platform_generic::add_internal_modules(Internal_module_list &list) {
  uefi_.state = state_;
  uefi_.psci_method = psci_method_;
  uefi_.cmdline = Uefi_module::name;
  uefi_.claimed_at = 0;
  uefi_.next = list.first;
  list.first = &uefi_;
  ++list.count;
  // The header read as before, not the whole tree again: the kernel reads it itself.
  Fdt_blocks blocks;
  if (!state_->device_tree || fdt_check_header(state_->device_tree, fdt_bytes_, &blocks)) return;
  devicetree_.tree = state_->device_tree;
  devicetree_.size = be32(static_cast<const unsigned char *>(state_->device_tree) + fdt::off_totalsize);
  devicetree_.cmdline = Devicetree_module::name;
  devicetree_.record_next = &uefi_;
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
  kernel_options_ = options;
  memory_barrier();
  le_write64(options->raw + kopts::off_platform_word, phys_address_of(state_->rsdp));
}
