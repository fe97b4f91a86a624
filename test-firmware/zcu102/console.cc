// UART0 output and input, and the firmware's own messages. The register
// offsets are the firmware's own copy, independent of the loader's UART
// driver, so that the board's register map checks the loader's.
#include <stdarg.h>

#include "fw.h"

namespace {

constexpr uint64_t uart0 = 0xFF000000;
constexpr uint64_t uart_control = uart0 + 0x00;
constexpr uint64_t uart_mode = uart0 + 0x04;
constexpr uint64_t uart_baud_gen = uart0 + 0x18;
constexpr uint64_t uart_status = uart0 + 0x2C;
constexpr uint64_t uart_fifo = uart0 + 0x30;
constexpr uint64_t uart_baud_div = uart0 + 0x34;
constexpr uint32_t status_rx_empty = 0x02;
constexpr uint32_t status_tx_full = 0x10;

}  // namespace

void put_string(const char *s) {
  while (*s)
    uart_putc(*s++);
}

namespace {

void put_unsigned(uint64_t v, unsigned base) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n)
    uart_putc(digits[--n]);
}

}  // namespace

// Enough of printf for the firmware's messages: %s %c %u %lu %x %lx %d.
void vprint(const char *fmt, va_list ap) {
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      uart_putc(*fmt);
      continue;
    }
    bool is_long = false;
    if (*++fmt == 'l') {
      is_long = true;
      fmt++;
    }
    switch (*fmt) {
      case 's': put_string(va_arg(ap, const char *)); break;
      case 'c': uart_putc(static_cast<char>(va_arg(ap, int))); break;
      case 'd': {
        long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
        if (v < 0) {
          uart_putc('-');
          v = -v;
        }
        put_unsigned(static_cast<uint64_t>(v), 10);
        break;
      }
      case 'u': put_unsigned(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10); break;
      case 'x': put_unsigned(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 16); break;
      case '%': uart_putc('%'); break;
      default: uart_putc('?'); break;
    }
  }
}

uint64_t conout_chars;

void uart_init() {
  // The board's firmware leaves the console at 115200 8N1 (99.648 MHz
  // reference clock: divisor 173, divider 4).
  mmio_write32(uart_control, 0x03);
  mmio_write32(uart_baud_div, 4);
  mmio_write32(uart_baud_gen, 173);
  mmio_write32(uart_mode, 0x20);
  mmio_write32(uart_control, 0x14);
}

void uart_put_raw(char c) {
  while (mmio_read32(uart_status) & status_tx_full) {
  }
  mmio_write32(uart_fifo, static_cast<uint8_t>(c));
}

void uart_putc(char c) {
  if (c == '\n')
    uart_put_raw('\r');
  uart_put_raw(c);
}

bool uart_rx_ready() { return !(mmio_read32(uart_status) & status_rx_empty); }

uint8_t uart_getc() { return static_cast<uint8_t>(mmio_read32(uart_fifo)); }

void print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(fmt, ap);
  va_end(ap);
}
