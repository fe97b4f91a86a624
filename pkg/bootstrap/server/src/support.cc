// Console output and input, assertions, panic and the reboot prompt.
// Layer: support [loader_support].
#include "support.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include "reset.h"
#include "serial_device.h"

// Null means no console: output is dropped and a key read gives -1.
static Serial_device *console_device;
void set_console_device(Serial_device *dev) { console_device = dev; }

Serial_device *get_console_device() { return console_device; }

extern "C" long console_write(int fd, const void *bytes, unsigned long count) {
  // Tested before fd, so without a console even a bad descriptor reports full success.
  if (!console_device) return long(count);
  if (fd != 1 && fd != 2) {
    errno = EBADF;
    return -1;
  }
  const char *p = static_cast<const char *>(bytes);
  for (unsigned long i = 0; i < count; ++i) {
    // The added CR is not counted: "a\n" sends three bytes and returns 2.
    if (p[i] == '\n') console_device->write("\r", 1, true);
    console_device->write(&p[i], 1, true);
  }
  return long(count);
}

int console_getchar() {
  if (!console_device) return -1;
  int c;
  // Polls without a timeout until a byte arrives.
  while ((c = console_device->read_char(false)) == -1) {
  }
  return c;
}

void reboot_prompt() {
  puts("\n\e[1mKey press reboots...\e[m");
  // The result is ignored: without a console this returns at once and the reset follows without a
  // key.
  console_getchar();
  puts("Rebooting.\n");
  machine_reset();
}

void loader_exit(int) { reboot_prompt(); }

static void tell_fatal(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stop_fatal(fmt, args);
  va_end(args);
}

void panic(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stop_fatal(fmt, args);
  va_end(args);
  // stop_fatal may have consumed args, so the list is started afresh for vprintf.
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  putchar('\n');
  loader_exit(1);
}

void assert_fail(const char *expr, const char *file, unsigned line, const char *function) {
  // Passes on the failed expression before anything is printed; panic below hands stop_fatal only
  // "Assertion".
  tell_fatal("Assertion '%s' failed", expr);
  printf("%s:%d: %s: Assertion `%s' failed.\n", file, line, function ? function : "?function?",
         expr);
  panic("Assertion");
}
