#include "loader_test.h"

#include <stdlib.h>

#include "test_platform.h"

#include "fakes/fake_loader_image.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "pkg/bootstrap/server/src/loader_image.h"

namespace {

// The image header and the image addresses are globals that many tests
// change; every test starts from the state the first one saw.
Image_info saved_image_info;
Fake_loader_image saved_loader_image;

// One platform for all tests, made anew for each.
Test_platform the_platform;

}  // namespace

Loader_test::Loader_test() : platform(the_platform) {}

void Loader_test::SetUp() {
  saved_image_info = image_info;
  saved_loader_image = fake_loader_image;
  Console_test::SetUp();
  platform = Test_platform();
  current_platform = &platform;
  set_reset_hook(platform_reboot);
}

void Loader_test::TearDown() {
  // Firmware hooks a test installed point at its fake firmware, which is gone.
  set_memory_claims(nullptr);
  set_firmware_reset(nullptr);
  Console_test::TearDown();
  current_platform = nullptr;
  image_info = saved_image_info;
  fake_loader_image = saved_loader_image;
}
