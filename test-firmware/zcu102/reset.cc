// The board's reset, in one of two models (Fw_params.reset):
//
//   by the writes  The board resets when 0xDF0D is written to the unlock
//                  register 0xF8000008 and then 1 to the reset control
//                  register 0xF8000200, both as 32-bit stores; anything else
//                  on that page is a fault, so nothing can look like a reset
//                  that the board would not have done.
//   like the board The ZCU102 has no reset controller at those addresses:
//                  every 32-bit store there is logged and changes nothing.
//
// Either way ResetSystem resets. The reset page is unmapped (mmu.cc), so
// each access arrives here as a data abort.
#include "services.h"

namespace {

bool unlocked;

// The store at elr: its data register and width. Only the plain forms a
// compiler emits for a volatile 32-bit store (no write-back) are accepted.
bool decode_store(const Exception_frame &f, uint64_t *value, unsigned *bytes) {
  uint32_t insn = *reinterpret_cast<const uint32_t *>(f.elr);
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

// By the writes: true when the write is the next step of the sequence.
bool reset_step(uint64_t far, uint64_t value) {
  if (!unlocked && far == reset_unlock_register && value == reset_unlock_value) {
    unlocked = true;
    return true;
  }
  if (unlocked && far == reset_control_register && value == reset_control_value) {
    print("\nfw: reset requested (0x%x to 0x%lx, then 1 to 0x%lx)\n", reset_unlock_value,
          reset_unlock_register, reset_control_register);
    end_run(FW_EXIT_RESET, "reset");
  }
  print("\nfw: write of 0x%lx to 0x%lx does not fit the reset sequence (unlocked: %s)\n", value,
        far, unlocked ? "yes" : "no");
  return false;
}

const char *reset_type_name(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "cold";
    case EfiResetWarm: return "warm";
    case EfiResetShutdown: return "shutdown";
    default: return "platform-specific";
  }
}

}  // namespace

const char *reset_page_access(Exception_frame &frame, uint64_t esr, uint64_t far) {
  bool is_write = esr & (1u << 6);
  uint64_t value = 0;
  unsigned bytes = 0;
  if (!is_write)
    return "read from the reset registers";
  if (!decode_store(frame, &value, &bytes))
    return "unsupported store form on the reset registers";
  if (bytes != 4)
    return "reset registers take 32-bit stores";
  if (reset_like_board()) {
    print("\nfw: reset register write 0x%lx to 0x%lx ignored, as on the board\n", value, far);
  } else if (!reset_step(far, value)) {
    return "unexpected reset register write";
  }
  frame.elr += 4;
  return nullptr;
}

EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, CHAR16 *) {
  traced("RuntimeServices.ResetSystem", type, EFI_SUCCESS);
  print("\nfw: ResetSystem(%s, status 0x%lx)\n", reset_type_name(type), status);
  end_run(FW_EXIT_RESET, "reset", "ResetSystem %s", reset_type_name(type));
}
