// Output of the stand-in kernel: polled writes to a UART and a small
// formatter (%s %c %d %u %x %p with optional zero padding and width). The
// UART is the board's when the build names it, else the one the kernel
// options record describes; with none, semihosting carries the output.
#pragma once

#include <stdint.h>

struct Console_uart {
  enum Kind { none, pl011, ns16550, cadence, sbsa } kind;  // sbsa: a PL011 subset, 32-bit accesses
  uintptr_t base;
  unsigned shift;  // 16550: registers 1 << shift bytes apart
  unsigned width;  // 16550: access width in bytes (1, 2, 4); 0 not stated: by the shift
};

void console_use_uart(const Console_uart &uart);
const Console_uart &console_uart();
void console_putc(char c);
void console_flush();
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Bytes in hexadecimal, 32 a line ("standin:   <what> bytes <offset>: <hex>"),
// for the tests to rebuild what the kernel was handed.
void say_bytes(const char *what, const unsigned char *p, uint32_t size);
