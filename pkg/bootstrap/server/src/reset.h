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
// the loader where it is (before a board is selected).
//
// A program that runs the loader's code on a host (the unit tests, the fuzz
// targets, the image tool's checks, the planner) cannot reset or spin: it
// installs one stop handler, which hears of each fatal message as its path
// begins and ends the run where machine_reset would stop. The board installs
// none, and its fatal paths stay as they are.
// Layer: support [loader_support].
#pragma once

#include <stdarg.h>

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

// Where a host's stop handler is called: Fatal as a fatal path begins (panic,
// a failed assertion), with its message as a printf format and arguments;
// the handler may return, and the path goes on to the reboot prompt. Reset
// where the machine did not reset; the handler must not return there (it
// throws), and fmt is null.
enum class Stop_point { Fatal, Reset };
typedef void (*Stop_handler)(Stop_point point, const char *fmt, va_list args);
void set_stop_handler(Stop_handler handler);
// Tells the stop handler, if any, that a fatal path begins.
void stop_fatal(const char *fmt, va_list args);
