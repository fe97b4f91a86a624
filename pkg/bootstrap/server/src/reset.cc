// The reset path: the board's reset, then the firmware's (reset.h).
// Layer: support [loader_support].
#include "reset.h"

static Reset_hook board_reset;
static Firmware_reset *firmware_reset_service;

void set_reset_hook(Reset_hook hook) { board_reset = hook; }

void machine_reset() {
  if (board_reset) board_reset();
  for (;;) {
  }
}

void set_firmware_reset(Firmware_reset *reset) { firmware_reset_service = reset; }

void firmware_reset() {
  if (firmware_reset_service) firmware_reset_service->reset();
}
