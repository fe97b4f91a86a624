/*
 * Gives the host's firmware model the unit tests' defaults and makes the newest instance the
 * current one.
 */
#include "fake_efi_lib.h"

#include <string>

#include "fake_reset.h"

Fake_firmware *current_fake_firmware;

Fake_firmware::Fake_firmware() {
  order = host::Map_order::as_given;
  descriptor_size = 48;
  descriptor_fill = 0xa5;  // padding between descriptors is not zero
  map_key = 0x1234;
  key_moves_with_map = false;
  on_reset = [](EFI_RESET_TYPE type) { reset_events.push_back("ResetSystem " + std::to_string(int(type))); };
  current_fake_firmware = this;
}

Fake_firmware::~Fake_firmware() {
  // An older instance destroyed late leaves a newer one registered.
  if (current_fake_firmware == this) current_fake_firmware = nullptr;
}
