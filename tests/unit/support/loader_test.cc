#include "loader_test.h"

#include <stdlib.h>

namespace {

FILE *saved_stdout;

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
  fflush(stdout);
  fclose(stdout);
  stdout = saved_stdout;
  set_console_device(nullptr);
  current_platform = nullptr;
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
