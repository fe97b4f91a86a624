// The reset path: the board's reset, then the firmware's (reset.h).
// Layer: support [loader_support].
#include "reset.h"

// All three pointers are zero-initialized statics, so no constructor run later can wipe a hook
// installed early.
static Reset_hook board_reset;
static Firmware_reset *firmware_reset_service;
static Stop_handler stop_handler;

void set_reset_hook(Reset_hook hook) { board_reset = hook; }

void set_stop_handler(Stop_handler handler) { stop_handler = handler; }

// Wraps the arguments in the va_list a handler takes; the caller must first check that
// stop_handler is set.
static void call_stop_handler(Stop_point point, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stop_handler(point, fmt, args);
  va_end(args);
}

void stop_fatal(const char *fmt, va_list args) {
  if (stop_handler) stop_handler(Stop_point::Fatal, fmt, args);
}

// Each step runs only if the one before returned; the endless loop keeps the noreturn promise.
void machine_reset() {
  if (board_reset) board_reset();
  if (stop_handler) call_stop_handler(Stop_point::Reset, nullptr);
  for (;;) {
  }
}

void set_firmware_reset(Firmware_reset *reset) { firmware_reset_service = reset; }

void firmware_reset() {
  if (firmware_reset_service) firmware_reset_service->reset();
}
