// Every exception the firmware takes ends the run with its registers on the
// UART, with one exception: data aborts on the unmapped reset page, where
// the firmware plays the board's reset registers. The board resets when
// 0xDF0D is written to the unlock register 0xF8000008 and then 1 to the
// reset control register 0xF8000200, both as 32-bit stores; anything else
// on that page is reported as a fault, so nothing can look like a reset
// that the board would not have done.
#include "fw.h"

void watchdog_interrupt();

namespace {

constexpr uint64_t unlock_register = 0xF8000008;
constexpr uint32_t unlock_value = 0xDF0D;
constexpr uint64_t reset_register = 0xF8000200;
constexpr uint64_t reset_page = 0xF8000000;

bool unlocked;
bool reporting;

const char* const vector_names[] = {
    "Synchronous (current EL, SP0)", "IRQ (current EL, SP0)", "FIQ (current EL, SP0)",
    "SError (current EL, SP0)",      "Synchronous (current EL)", "IRQ (current EL)",
    "FIQ (current EL)",              "SError (current EL)",   "Synchronous (lower EL, AArch64)",
    "IRQ (lower EL, AArch64)",       "FIQ (lower EL, AArch64)", "SError (lower EL, AArch64)",
    "Synchronous (lower EL, AArch32)", "IRQ (lower EL, AArch32)", "FIQ (lower EL, AArch32)",
    "SError (lower EL, AArch32)"};

const char* class_name(unsigned ec)
{
    switch (ec) {
    case 0x00: return "unknown instruction";
    case 0x07: return "FP/SIMD access trapped";
    case 0x15: return "SVC";
    case 0x16: return "HVC";
    case 0x18: return "system register access trapped";
    case 0x20: case 0x21: return "instruction abort";
    case 0x22: return "PC alignment fault";
    case 0x24: case 0x25: return "data abort";
    case 0x26: return "SP alignment fault";
    case 0x3C: return "BRK";
    default: return "other";
    }
}

struct Syndrome {
    uint64_t esr, far;
};

Syndrome read_syndrome()
{
    if (current_el() == 2)
        return {SYSREG_READ(esr_el2), SYSREG_READ(far_el2)};
    return {SYSREG_READ(esr_el1), SYSREG_READ(far_el1)};
}

[[noreturn]] void report(const Exception_frame& f, uint64_t vector, const Syndrome& s,
                         const char* note)
{
    if (reporting)
        semihosting_exit(FW_EXIT_EXCEPTION);  // a fault while reporting one
    reporting = true;
    unsigned ec = static_cast<unsigned>(s.esr >> 26) & 0x3F;
    print("\nfw: exception: %s ESR=0x%lx ELR=0x%lx FAR=0x%lx\n", vector_names[vector & 15],
          s.esr, f.elr, s.far);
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

// The store at elr: its data register and width. Only the plain forms a
// compiler emits for a volatile 32-bit store (no write-back) are accepted.
bool decode_store(const Exception_frame& f, uint64_t* value, unsigned* bytes)
{
    uint32_t insn = *reinterpret_cast<const uint32_t*>(f.elr);
    bool unsigned_offset = (insn & 0x3FC00000) == 0x39000000;
    bool unscaled = (insn & 0x3FE00C00) == 0x38000000;
    bool register_offset = (insn & 0x3FE00C00) == 0x38200800;
    if (!(unsigned_offset || unscaled || register_offset))
        return false;
    unsigned rt = insn & 31;
    *bytes = 1u << (insn >> 30);
    uint64_t v = rt == 31 ? 0 : f.x[rt];
    *value = *bytes == 8 ? v : v & ((1ull << (8 * *bytes)) - 1);
    return true;
}

// True when the access was a step of the reset sequence and execution goes
// on behind it; ends the run when the sequence completes.
bool reset_register_write(Exception_frame& f, uint64_t vector, const Syndrome& s)
{
    bool is_write = s.esr & (1u << 6);
    uint64_t value = 0;
    unsigned bytes = 0;
    if (!is_write)
        report(f, vector, s, "read from the reset registers");
    if (!decode_store(f, &value, &bytes))
        report(f, vector, s, "unsupported store form on the reset registers");
    if (bytes != 4)
        report(f, vector, s, "reset registers take 32-bit stores");
    if (!unlocked && s.far == unlock_register && value == unlock_value) {
        unlocked = true;
        f.elr += 4;
        return true;
    }
    if (unlocked && s.far == reset_register && value == 1) {
        print("\nfw: reset requested (0x%x to 0x%lx, then 1 to 0x%lx)\n", unlock_value,
              unlock_register, reset_register);
        end_run(FW_EXIT_RESET, "reset");
    }
    print("\nfw: write of 0x%lx to 0x%lx does not fit the reset sequence (unlocked: %s)\n",
          value, s.far, unlocked ? "yes" : "no");
    report(f, vector, s, "unexpected reset register write");
}

} // namespace

extern "C" void exception_entry(Exception_frame* frame, uint64_t vector)
{
    unsigned kind = vector & 3;
    if (kind == 1 && vector < 8) {
        watchdog_interrupt();
        return;
    }
    Syndrome s = read_syndrome();
    unsigned ec = static_cast<unsigned>(s.esr >> 26) & 0x3F;
    bool data_abort_here = kind == 0 && vector < 8 && ec == 0x25;
    if (data_abort_here && (s.far & ~0xFFFull) == reset_page && !reporting &&
        reset_register_write(*frame, vector, s))
        return;
    report(*frame, vector, s, nullptr);
}
