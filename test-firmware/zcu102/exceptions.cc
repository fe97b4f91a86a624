// Every exception the firmware takes ends the run with its registers on the
// UART, with two exceptions: the watchdog's interrupt, and data aborts on
// the unmapped reset page, where the firmware plays the board's reset
// registers (reset.cc).
#include "fw.h"

namespace {

// Sorts each exception by vector number and then by syndrome. An IRQ taken at the current level
// goes to watchdog_interrupt, and a write that reset_page_access accepts lets execution go on; the
// rest reach report, which does not return. The reporting flag ties the two halves together: once
// report has set it, a further fault leads to a plain exit instead of a second report.
bool reporting;

// Indexed by vector number: bits 3:2 give where the exception came from, bits 1:0 its kind. Vector
// 5 is 4 + 1, an IRQ at the current EL.
const char *const vector_names[] = {"Synchronous (current EL, SP0)",
                                    "IRQ (current EL, SP0)",
                                    "FIQ (current EL, SP0)",
                                    "SError (current EL, SP0)",
                                    "Synchronous (current EL)",
                                    "IRQ (current EL)",
                                    "FIQ (current EL)",
                                    "SError (current EL)",
                                    "Synchronous (lower EL, AArch64)",
                                    "IRQ (lower EL, AArch64)",
                                    "FIQ (lower EL, AArch64)",
                                    "SError (lower EL, AArch64)",
                                    "Synchronous (lower EL, AArch32)",
                                    "IRQ (lower EL, AArch32)",
                                    "FIQ (lower EL, AArch32)",
                                    "SError (lower EL, AArch32)"};

const char *class_name(unsigned ec) {
  switch (ec) {
    case 0x00: return "unknown instruction";
    case 0x07: return "FP/SIMD access trapped";
    case 0x15: return "SVC";
    case 0x16: return "HVC";
    case 0x18: return "system register access trapped";
    case 0x20:
    case 0x21: return "instruction abort";
    case 0x22: return "PC alignment fault";
    case 0x24:
    case 0x25: return "data abort";
    case 0x26: return "SP alignment fault";
    case 0x3C: return "BRK";
    default: return "other";
  }
}

struct Syndrome {
  uint64_t esr, far;
};

// The EL2 registers are not accessible at EL1, so reading them there would raise another
// exception.
Syndrome read_syndrome() {
  if (current_el() == 2)
    return {SYSREG_READ(esr_el2), SYSREG_READ(far_el2)};
  return {SYSREG_READ(esr_el1), SYSREG_READ(far_el1)};
}

[[noreturn]] void report(const Exception_frame &f, uint64_t vector, const Syndrome &s,
                         const char *note) {
  if (reporting)
    semihosting_exit(FW_EXIT_EXCEPTION);  // a fault while reporting one
  reporting = true;
  // The exception class is bits 31:26 of ESR: 0x96000045 gives 0x25, a data abort.
  unsigned ec = static_cast<unsigned>(s.esr >> 26) & 0x3F;
  print("\nfw: exception: %s ESR=0x%lx ELR=0x%lx FAR=0x%lx\n", vector_names[vector & 15], s.esr,
        f.elr, s.far);
  print("fw: class 0x%x (%s)%s%s, SPSR=0x%lx, EL%u\n", ec, class_name(ec), note ? ": " : "",
        note ? note : "", f.spsr, current_el());
  for (unsigned i = 0; i < 31; i += 4) {
    print("fw: ");
    for (unsigned j = i; j < i + 4 && j < 31; j++)
      print(" x%u=0x%lx", j, f.x[j]);
    print("\n");
  }
  end_run(FW_EXIT_EXCEPTION, "exception", "%s", vector_names[vector & 15]);
}

}  // namespace

extern "C" void exception_entry(Exception_frame *frame, uint64_t vector) {
  unsigned kind = vector & 3;
  // Matches vectors 1 and 5 only; an IRQ from a lower EL (9 or 13) is reported like a fault.
  if (kind == 1 && vector < 8) {
    watchdog_interrupt();
    return;
  }
  Syndrome s = read_syndrome();
  unsigned ec = static_cast<unsigned>(s.esr >> 26) & 0x3F;
  bool data_abort_here = kind == 0 && vector < 8 && ec == 0x25;
  const char *note = nullptr;
  // During a report the reset page gets no special treatment, so a fault there cannot resume the
  // report.
  if (data_abort_here && (s.far & ~0xFFFull) == reset_page && !reporting) {
    note = reset_page_access(*frame, s.esr, s.far);
    if (!note)
      return;
  }
  report(*frame, vector, s, note);
}
