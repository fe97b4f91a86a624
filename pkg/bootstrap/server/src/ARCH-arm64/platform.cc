// The abstract platform: selection, reset and the operations every board inherits.
// Layer: platform and board [loader_platform].
#include "platform.h"

#include <stdio.h>
#include <string.h>

#include "../boot_lists.h"
#include "../include/le_bytes.h"
#include "../reset.h"
#include "../support.h"
#include "../kip_discovery.h"
#include "../cpu.h"

Platform_arm *current_platform;

extern "C" Platform_arm *const __start_platform_table[] __attribute__((weak));
extern "C" Platform_arm *const __stop_platform_table[] __attribute__((weak));

void select_platform(Platform_arm *const *first, Platform_arm *const *last) {
  set_reset_hook(platform_reboot);
  current_platform = nullptr;
  for (Platform_arm *const *p = first; p < last; ++p) {
    if (*p && (*p)->probe()) {
      current_platform = *p;
      (*p)->init();
      return;
    }
  }
}

void select_platform() { select_platform(__start_platform_table, __stop_platform_table); }

Platform_arm &selected_platform() {
  if (!current_platform) {
    puts("No platform found, hangup.");
    for (;;) {
    }
  }
  return *current_platform;
}

void platform_reboot() {
  if (current_platform) current_platform->reboot();
}

namespace {

struct Kip_sysreg {
  unsigned offset;
  Sysreg reg;
};

constexpr Kip_sysreg kip_sysregs[] = {
  {kip::off_midr, Sysreg::MIDR_EL1},
  {kip::off_mpidr, Sysreg::MPIDR_EL1},
  {kip::off_revidr, Sysreg::REVIDR_EL1},
  {kip::off_id_pfr0, Sysreg::ID_PFR0_EL1},
  {kip::off_id_pfr1, Sysreg::ID_PFR1_EL1},
  {kip::off_id_dfr0, Sysreg::ID_DFR0_EL1},
  {kip::off_id_afr0, Sysreg::ID_AFR0_EL1},
  {kip::off_id_mmfr0, Sysreg::ID_MMFR0_EL1},
  {kip::off_id_mmfr1, Sysreg::ID_MMFR1_EL1},
  {kip::off_id_mmfr2, Sysreg::ID_MMFR2_EL1},
  {kip::off_id_mmfr3, Sysreg::ID_MMFR3_EL1},
  {kip::off_id_isar0, Sysreg::ID_ISAR0_EL1},
  {kip::off_id_isar1, Sysreg::ID_ISAR1_EL1},
  {kip::off_id_isar2, Sysreg::ID_ISAR2_EL1},
  {kip::off_id_isar3, Sysreg::ID_ISAR3_EL1},
  {kip::off_id_isar4, Sysreg::ID_ISAR4_EL1},
  {kip::off_id_isar5, Sysreg::ID_ISAR5_EL1},
  {kip::off_id_isar6, Sysreg::ID_ISAR6_EL1},
  {kip::off_id_aa64dfr0, Sysreg::ID_AA64DFR0_EL1},
  {kip::off_id_aa64dfr1, Sysreg::ID_AA64DFR1_EL1},
  {kip::off_id_aa64isar0, Sysreg::ID_AA64ISAR0_EL1},
  {kip::off_id_aa64isar1, Sysreg::ID_AA64ISAR1_EL1},
  {kip::off_id_aa64isar2, Sysreg::ID_AA64ISAR2_EL1},
  {kip::off_id_aa64mmfr0, Sysreg::ID_AA64MMFR0_EL1},
  {kip::off_id_aa64mmfr1, Sysreg::ID_AA64MMFR1_EL1},
  {kip::off_id_aa64pfr0, Sysreg::ID_AA64PFR0_EL1},
  {kip::off_id_aa64pfr1, Sysreg::ID_AA64PFR1_EL1},
};

bool has_hyp_feature(q9_kernel_info_t *kip) {
  bool found = false;
  for_each_feature(kip, [&](const char *s) { found = found || strcmp(s, kip::hyp_feature) == 0; });
  return found;
}

// CurrentEL holds the level in bits 3:2; bit 3 is set at EL2 and EL3.
bool running_below_el2() { return (read_sysreg(Sysreg::CurrentEL) & 8) == 0; }

}  // namespace

void Platform_arm::setup_kernel_config(q9_kernel_info_t *kip) {
  kernel_type = has_hyp_feature(kip) ? EL_Support::EL2 : EL_Support::EL1;
  for (const Kip_sysreg &r : kip_sysregs) {
    le_write64(kip->raw + r.offset, read_sysreg(r.reg));
  }
  ASSERT(kernel_type != EL_Support::Unknown);
  if (kernel_type == EL_Support::EL2 && running_below_el2())
    panic("Kernel requires EL2 (virtualization) but running in EL1.");
}

// Optional link-time addresses; this system defines none, so they read as 0.
extern "C" char cpu_boot_start[] __attribute__((weak));
extern "C" char cpu_boot_end[] __attribute__((weak));
extern "C" char kernel_options_extra_address[] __attribute__((weak));

const char cpu_boot_region_name[] = ".cpu_boot";

void Platform_arm::reserve_cpu_boot_area() {
  unsigned long start = reinterpret_cast<unsigned long>(cpu_boot_start);
  if (!start) return;
  unsigned long end = reinterpret_cast<unsigned long>(cpu_boot_end);
  regions_list.add(
      Region::start_size(start, end - start, cpu_boot_region_name, Region::Root, 0, false), true);
}

void Platform_arm::kernel_uart(unsigned char *out) const { memset(out, 0, kopts::uart_size); }

void Platform_arm::fill_kernel_options(Kernel_options *options) {
  memory_barrier();
  le_write64(options->raw + kopts::off_platform_word,
             reinterpret_cast<unsigned long>(kernel_options_extra_address));
}

// The kernel runs code the loader copied with the caches on, and may start
// with its MMU and caches off: everything written for it must have reached
// memory (the point of coherency) and no stale instruction may remain cached.
// The clean is by address: set and way operations reach only this processor's
// caches, not a system cache before the point of coherency. MMU and cache
// settings stay as the firmware left them.
void Platform_arm::start_kernel(unsigned long long entry) {
  clean_kernel_memory();
  icache_invalidate_all();
  reinterpret_cast<void (*)()>(entry)();
  loader_exit(-100);
}
