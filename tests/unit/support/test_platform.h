// The platform the host tests select: counts its calls; after its reboot the
// stop handler unwinds into the test (Rebooted, console_test.h).
#pragma once

#include "console_test.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/platform.h"

class Test_platform : public Platform_arm {
public:
  void init() override { ++init_calls; }
  void setup_ram() override { ++setup_ram_calls; }
  Boot_modules_image_mode *boot_modules() override { return modules; }
  bool probe() override { return probe_result; }
  void reboot() override { ++reboot_calls; }

  bool probe_result = true;
  int init_calls = 0;
  int setup_ram_calls = 0;
  int reboot_calls = 0;
  Boot_modules_image_mode *modules = nullptr;
};
