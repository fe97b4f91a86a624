// The unit tests' firmware: the host's firmware model (host/efi_firmware.h)
// as the tests set it up, showing the loader what firmwares may do that a
// tidy one does not: the map as given (unsorted, unmerged), a fixed key,
// non-zero padding behind each descriptor, and ResetSystem in reset_events.
// Every setting and record of the model is the test's to change and read.
#pragma once

#include "host/efi_firmware.h"

struct Fake_firmware : host::Efi_firmware {
  using Key_answer = host::Efi_firmware::Key_answer;
  using Watchdog_call = host::Efi_firmware::Watchdog_call;
  using Allocate_call = host::Efi_firmware::Allocate_call;
  using Attribute_call = host::Efi_firmware::Attribute_call;

  Fake_firmware();
  ~Fake_firmware();
};

// The firmware the fakes answer for; set by Fake_firmware's constructor.
extern Fake_firmware *current_fake_firmware;
