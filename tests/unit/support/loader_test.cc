#include "loader_test.h"

#include <stdlib.h>

#include "fakes/fake_loader_image.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "pkg/bootstrap/server/src/region.h"

namespace {

FILE *saved_stdout;
// The image header and the image addresses are globals that many tests
// change; every test starts from the state the first one saw.
Image_info saved_image_info;
Fake_loader_image saved_loader_image;

// Tests fill the two lists with regions over their own buffers; no test may
// see another's regions, which point at memory that is gone.
void reset_region_lists() {
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
}

ssize_t cookie_write(void *, const char *buf, size_t size) {
  console_write(1, buf, size);
  return ssize_t(size);
}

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
  reset_region_lists();
  fflush(stdout);
  saved_stdout = stdout;
  cookie_io_functions_t io = {nullptr, cookie_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  setvbuf(f, nullptr, _IOLBF, 256);
  stdout = f;
  set_console_device(&console);
  current_platform = &platform;
  console.keys.push_back('k');
}

void Loader_test::TearDown() {
  // Firmware hooks a test installed point at its fake firmware, which is gone.
  set_memory_claims(nullptr);
  set_firmware_reset(nullptr);
  fflush(stdout);
  fclose(stdout);
  stdout = saved_stdout;
  set_console_device(nullptr);
  current_platform = nullptr;
  image_info = saved_image_info;
  fake_loader_image = saved_loader_image;
  reset_region_lists();
  if (HasFailure()) fprintf(stderr, "--- loader output ---\n%s\n---------------------\n", console.out.c_str());
}

std::string Loader_test::output() {
  fflush(stdout);
  return console.out;
}

void Loader_test::clear_output() {
  fflush(stdout);
  console.out.clear();
}

std::string crlf(const std::string &s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

std::string panic_text(const std::string &message) { return crlf(message + "\n") + reboot_tail(); }
