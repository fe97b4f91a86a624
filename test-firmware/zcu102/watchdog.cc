// The firmware watchdog: the EL1 physical timer (PPI 30) through the GIC-400
// of the ZynqMP. Its interrupt only comes when the deadline has passed.
#include "services.h"

namespace {

constexpr uint64_t gicd = 0xF9010000;
constexpr uint64_t gicc = 0xF9020000;
constexpr unsigned timer_irq = 30;

uint64_t frequency() { return SYSREG_READ(cntfrq_el0); }

}  // namespace

void watchdog_init() {
  mmio_write32(gicd + 0x000, 1);  // GICD_CTLR: enable
  auto priority = reinterpret_cast<volatile uint8_t *>(gicd + 0x400 + timer_irq);
  *priority = 0x80;                             // GICD_IPRIORITYR
  mmio_write32(gicd + 0x100, 1u << timer_irq);  // GICD_ISENABLER0
  mmio_write32(gicc + 0x004, 0xF0);             // GICC_PMR
  mmio_write32(gicc + 0x000, 1);                // GICC_CTLR: enable
  SYSREG_WRITE(cntp_ctl_el0, 0);
  if (current_el() == 2) {
    // Physical interrupts go to EL2, where the application runs.
    SYSREG_WRITE(hcr_el2, SYSREG_READ(hcr_el2) | (1u << 4));
  }
  asm volatile("isb; msr daifclr, #2" ::: "memory");
}

void watchdog_arm_ms(uint64_t ms) {
  uint64_t ticks_per_ms = frequency() >= 1000 ? frequency() / 1000 : 1;
  uint64_t now = SYSREG_READ(cntpct_el0);
  uint64_t ticks = ms > (UINT64_MAX - now) / ticks_per_ms ? UINT64_MAX - now : ms * ticks_per_ms;
  SYSREG_WRITE(cntp_cval_el0, now + ticks);
  SYSREG_WRITE(cntp_ctl_el0, 1);
  asm volatile("isb");
}

void watchdog_disarm() {
  SYSREG_WRITE(cntp_ctl_el0, 0);
  asm volatile("isb");
}

// Called for every IRQ.
void watchdog_interrupt() {
  uint32_t iar = mmio_read32(gicc + 0x00C);  // GICC_IAR
  unsigned id = iar & 0x3FF;
  if (id == 1023)
    return;                         // spurious
  mmio_write32(gicc + 0x010, iar);  // GICC_EOIR
  uint64_t ctl = SYSREG_READ(cntp_ctl_el0);
  if (id == timer_irq && (ctl & 1) && (ctl & 4)) {
    print("\nfw: watchdog expired\n");
    end_run(FW_EXIT_WATCHDOG, "watchdog");
  }
  if (id != timer_irq)
    print("fw: unexpected interrupt %u ignored\n", id);
}

// The service: 0 switches the watchdog off.
EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout_seconds, UINT64, UINTN, CHAR16 *) {
  if (timeout_seconds == 0) {
    watchdog_disarm();
    print("fw: watchdog off\n");
  } else {
    uint64_t ms = timeout_seconds > UINT64_MAX / 1000 ? UINT64_MAX : timeout_seconds * 1000;
    watchdog_arm_ms(ms);
    print("fw: watchdog set to %lu s\n", static_cast<unsigned long>(timeout_seconds));
  }
  return traced("BootServices.SetWatchdogTimer", timeout_seconds, EFI_SUCCESS);
}
