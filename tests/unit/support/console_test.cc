/*
 * Redirects stdout into the recording console for the length of a test and puts everything back
 * afterwards. SetUp swaps in a stream whose writes go through console_write to the console device,
 * then arms the stop at the reset. TearDown undoes this, and output() flushes first so that no
 * buffered text is missed.
 */
#include "console_test.h"

#include <stdlib.h>

#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/reset.h"

namespace {

FILE *saved_stdout;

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

void Console_test::SetUp() {
  reset_region_lists();
  fflush(stdout);
  // Kept in a single variable, so every SetUp needs its TearDown before the next one. A second
  // SetUp in a row would save the redirected stream and lose the real stdout.
  saved_stdout = stdout;
  cookie_io_functions_t io = {nullptr, cookie_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  setvbuf(f, nullptr, _IOLBF, 256);
  stdout = f;
  set_console_device(&console);
  set_reset_hook(nullptr);
  host::install_stop(host::Stop_at::reset);
  console.keys.push_back('k');
}

void Console_test::TearDown() {
  fflush(stdout);
  fclose(stdout);
  stdout = saved_stdout;
  set_console_device(nullptr);
  set_reset_hook(nullptr);
  host::remove_stop();
  reset_region_lists();
  if (HasFailure()) fprintf(stderr, "--- loader output ---\n%s\n---------------------\n", console.out.c_str());
}

std::string Console_test::output() {
  fflush(stdout);
  return console.out;
}

void Console_test::clear_output() {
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
