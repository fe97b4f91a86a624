#include "loader_test.h"

#include <stdlib.h>

#include "fakes/fake_loader_image.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/loader_image.h"

namespace {

// The image header and the image addresses are globals that many tests
// change; every test starts from the state the first one saw.
Image_info saved_image_info;
Fake_loader_image saved_loader_image;

}  // namespace

// The loader's calls of exit end in its reboot prompt, as on the board.
extern "C" void __real_exit(int status);
extern "C" void __wrap_exit(int status) {
  if (current_platform) loader_exit(status);
  __real_exit(status);
}

void Loader_test::SetUp() {
  saved_image_info = image_info;
  saved_loader_image = fake_loader_image;
  Console_test::SetUp();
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
