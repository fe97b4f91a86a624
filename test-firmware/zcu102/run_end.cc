// The end of a run: the end-of-run line on the UART, then a semihosting
// exit whose code QEMU exits with.
#include <stdarg.h>

#include "fw.h"
#include "semihosting.h"

void end_run(int exit_code, const char *outcome, const char *detail_fmt, ...) {
  watchdog_disarm();
  // Start on a fresh line: the application may have left one open.
  put_string("\nfw: end of run: ");
  put_string(outcome);
  if (detail_fmt) {
    uart_putc(' ');
    va_list ap;
    va_start(ap, detail_fmt);
    vprint(detail_fmt, ap);
    va_end(ap);
  }
  print(" conout-chars=%lu\n", conout_chars);
  semihosting_exit(exit_code);
}

void firmware_error(const char *fmt, ...) {
  put_string("fw: error: ");
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
  uart_putc('\n');
  end_run(FW_EXIT_FIRMWARE_ERROR, "firmware-error");
}

void semihosting_exit(int code) {
  semihosting_exit_with(code);  // QEMU exits with `code`
  put_string("fw: semihosting is off (-semihosting-config enable=on,target=native); halted\n");
  for (;;)
    asm volatile("wfi");
}
