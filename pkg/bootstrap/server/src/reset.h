// The one way the machine resets. Every end of the boot but the kernel start
// comes here through the reboot prompt (support.h), and takes this path:
//
//   machine_reset()        the reboot prompt's last step
//   -> board reset         installed when a board is selected: the selected
//                          board's Platform_arm::reboot (platform_reboot)
//   -> firmware_reset()    called by a board whose own reset writes did not
//                          reset it
//   -> firmware reset      installed by the firmware layer at start
//                          (fw-uefi: ResetSystem, then PSCI SYSTEM_RESET)
//
// Lower layers cannot name the higher ones, so each higher step is installed
// from above. A step with nothing installed returns; machine_reset then stops
// the loader where it is (before a board is selected, and in host tests that
// install nothing).
// Layer: support [loader_support].
#pragma once

// The board's reset; installed by platform selection.
typedef void (*Reset_hook)();
void set_reset_hook(Reset_hook hook);
[[noreturn]] void machine_reset();

// The firmware's reset; installed by the firmware layer.
class Firmware_reset {
public:
  virtual ~Firmware_reset() {}
  // Resets the machine through the firmware; returns when it did not.
  virtual void reset() = 0;
};
void set_firmware_reset(Firmware_reset *reset);
void firmware_reset();
