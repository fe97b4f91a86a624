// Any 64-bit Arm machine whose UEFI firmware describes it: RAM from the
// firmware's memory map, the console from its devicetree or ACPI tables,
// the reset through the firmware. Nothing of the machine is assumed.
// Layer: platform and board [loader_platform].
#pragma once

#include <stddef.h>

#include "../ARCH-arm64/platform.h"
#include "../boot_modules.h"
#include "../include/firmware_handover_layout.h"
#include "../mbi.h"
#include "../platform_tag.h"
#include "../uart_desc.h"

// Firmware areas the kernel is told of: each a memory descriptor of the
// KIP, which has few slots, so more than this many is no map to boot on.
enum { Firmware_area_slots = 64 };

struct Efi_state;
class Register_block;
class Serial_device;
class Uart_with_firmware_keys;

// The firmware's devicetree in the module information block, as a copy the
// loader places (a Root region ".devicetree"): the firmware's own copy lies
// in memory the kernel is told is RAM.
class Uefi_module;

class Devicetree_module : public Internal_module {
public:
  static constexpr const char name[] = "devicetree";

  void fill_entry(q9util_q9mod_entry *entry) override;

  const void *tree = nullptr;
  unsigned long size = 0;
  Uefi_module *record_next = nullptr;  // the record, placed right after, or null
};

// The firmware's hand-over record (firmware_handover_layout.h) in the module
// information block: a Root region ".uefi" the loader places, its fixed
// fields written there, the final memory map when the firmware is left.
// Sized for the largest map the loader reads, so that its place does not
// depend on how many descriptors the map holds at that moment.
class Uefi_module : public Internal_module {
public:
  static constexpr const char *name = handover::module_name;

  void fill_entry(q9util_q9mod_entry *entry) override;
  // Whether the lowest free place for the record starts at address; if so
  // it is kept there, for the caller to claim with what lies below.
  bool place_at_if_lowest(unsigned long long address);

  Efi_state const *state = nullptr;
  const char *psci_method = nullptr;  // the devicetree's PSCI node's, or null
  unsigned char *record = nullptr;    // once placed
  unsigned long long claimed_at = 0;  // placed and claimed by place_at_if_lowest's caller
};

class Platform_generic : public Platform_arm, public Boot_modules_image_mode {
public:
  // state: the firmware's record as efi_init filled it; firmware_console:
  // where keys come from once a UART is the console.
  // Its name is the image's platform tag (Q9_GENERIC_PLATFORM_NAME).
  constexpr Platform_generic(Efi_state const *state, Serial_device *firmware_console)
      : Platform_arm(platform_tag.name), state_(state), firmware_console_(firmware_console) {}

  void init() override;
  void setup_ram() override;
  void after_ram_setup() override;
  Boot_modules_image_mode *boot_modules() override { return this; }
  bool probe() override { return true; }
  void reboot() override;
  void add_internal_modules(Internal_module_list &list) override;
  void kernel_uart(unsigned char *out) const override;
  uint32_t kernel_uart_flags() const override;
  void fill_kernel_options(Kernel_options *options) override;
  // With "-keepbootservices": the map read into the record now, its areas
  // in place of those of the start (the firmware went on taking pages).
  void before_final_regions() override;
  // Reads the final map into the record and leaves the boot services (with
  // "-keepbootservices" takes the map before_final_regions read); the RAM
  // and firmware areas the kernel is told of then come from that map.
  // A UART the console gave up after fill_kernel_options is taken out of
  // the kernel options record first.
  bool leave_firmware(Final_memory *final) override;
  // EFI_TCG2_PROTOCOL where the firmware offers it; measured by default.
  Measurer *tpm() override;
  bool measures_by_default() const override { return true; }

  // The record, once placed (null before).
  unsigned char *handover_record() const { return uefi_.record; }

  // The UART the console and the kernel's record were given; kind None
  // when the machine describes none.
  Uart_desc const &console_uart() const { return console_uart_; }
  // Host tests put a recording register block in place of the UART's.
  void replace_uart_registers(Register_block *regs) { uart_regs_ = regs; }

protected:
  // Reads the firmware's description of the machine: how much of its
  // devicetree is mapped, and the UART it names (console_uart). False when
  // it names no usable UART.
  bool read_description();

private:
  // The console once the firmware may not be called: the UART alone, or none.
  void keep_console_without_firmware();
  void forget_given_up_uart();

  Efi_state const *state_;
  Serial_device *firmware_console_;
  // The UART console, when one took over from the firmware's (init).
  Uart_with_firmware_keys *uart_console_ = nullptr;
  Register_block *uart_regs_ = nullptr;
  Uart_desc console_uart_;
  // The kernel options record fill_kernel_options was given (this platform
  // has one node); null before.
  Kernel_options *kernel_options_ = nullptr;
  // With "-keepbootservices": the final map as before_final_regions read it.
  Final_memory kept_final_;
  bool final_kept_ = false;
  // The devicetree's PSCI method, read with the console (init); null: none.
  const char *psci_method_ = nullptr;
  // Bytes of the firmware's memory from the devicetree on (init).
  size_t fdt_bytes_ = 0;
  Devicetree_module devicetree_;
  Uefi_module uefi_;
  // Whether setup_ram took the RAM from the map (not "-mem=").
  bool ram_from_map_ = false;
  // Whether setup_ram's reading also gave the firmware areas, for
  // after_ram_setup while no claim has changed the map since, and the
  // count of claims it was read at.
  bool areas_kept_ = false;
  unsigned long areas_claims_ = 0;
  // The RAM and firmware areas of the record's map, in static lists;
  // false when they do not fit (the lists of the start then stay).
  bool read_final_memory(Final_memory *final);
};
