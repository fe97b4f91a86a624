// What the loader's readers expect from the rest of the loader, as the tool
// provides it: a panic or a failed assertion ends the check instead of the
// boot, and the board-only pieces are never reached.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cpu.h"
#include "ARCH-arm64/platform.h"
#include "loader_image.h"
#include "payload_checks.h"
#include "support.h"

using q9image::Loader_stop;

Platform_arm *current_platform = nullptr;

void panic(const char *fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.front() == '\n'))
    message.erase(message.back() == '\n' ? message.size() - 1 : 0, 1);
  throw Loader_stop{message};
}

void assert_fail(const char *expr, const char *, unsigned, const char *) {
  throw Loader_stop{std::string("Assertion '") + expr + "' failed"};
}

// The loader's own image: the checks never place anything beside it.
unsigned long image_base() { throw Loader_stop{"the loader image is not part of a check"}; }
unsigned long code_start() { throw Loader_stop{"the loader image is not part of a check"}; }
unsigned long loaded_image_end() { throw Loader_stop{"the loader image is not part of a check"}; }

void move_bytes(void *dest, const void *src, size_t size) { memmove(dest, src, size); }
