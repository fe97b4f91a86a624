// Test fixture for loader code on the host with a platform: the console
// fixture, and a test platform selected whose reboot unwinds into the test.
// Tests that look at the platform include test_platform.h; the others do
// not depend on the platform's header.
#pragma once

#include "console_test.h"

class Test_platform;

// Base fixture: console captured, test platform selected, one key queued for
// the reboot prompt.
class Loader_test : public Console_test {
protected:
  Loader_test();
  void SetUp() override;
  void TearDown() override;

  Test_platform &platform;
};
