#include "console.h"

#include <stdarg.h>

namespace {

inline uint32_t mmio_read32(uintptr_t a) { return *reinterpret_cast<volatile uint32_t *>(a); }
inline void mmio_write32(uintptr_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(a) = v; }

// Bounded waits: a UART that never drains must not hang the report.
constexpr unsigned max_polls = 3000000;

#if defined(STANDIN_UART_PL011)
constexpr uintptr_t uart_base = STANDIN_UART_BASE;
constexpr uintptr_t reg_data = 0x00;
constexpr uintptr_t reg_flags = 0x18;
constexpr uint32_t tx_full = 1u << 5;
constexpr uint32_t busy = 1u << 3;

bool tx_ready() { return !(mmio_read32(uart_base + reg_flags) & tx_full); }
bool tx_idle() { return !(mmio_read32(uart_base + reg_flags) & busy); }
#else  // Cadence UART of the ZynqMP
constexpr uintptr_t uart_base = STANDIN_UART_BASE;
constexpr uintptr_t reg_data = 0x30;
constexpr uintptr_t reg_status = 0x2c;
constexpr uint32_t tx_full = 1u << 4;
constexpr uint32_t tx_empty = 1u << 3;

bool tx_ready() { return !(mmio_read32(uart_base + reg_status) & tx_full); }
bool tx_idle() { return mmio_read32(uart_base + reg_status) & tx_empty; }
#endif

void raw_putc(char c) {
  for (unsigned i = 0; i < max_polls && !tx_ready(); ++i) {}
  mmio_write32(uart_base + reg_data, uint8_t(c));
}

void put_unsigned(uint64_t v, unsigned base, unsigned width, char pad) {
  char digits[24];
  unsigned n = 0;
  do {
    unsigned d = unsigned(v % base);
    digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v);
  while (width > n) {
    console_putc(pad);
    --width;
  }
  while (n) console_putc(digits[--n]);
}

}  // namespace

void console_putc(char c) {
  if (c == '\n') raw_putc('\r');
  raw_putc(c);
}

void console_flush() {
  for (unsigned i = 0; i < max_polls && !tx_idle(); ++i) {}
}

void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') {
      console_putc(*p);
      continue;
    }
    ++p;
    char pad = ' ';
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    unsigned width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + unsigned(*p++ - '0');
    bool is_long = false;
    while (*p == 'l') {
      is_long = true;
      ++p;
    }
    switch (*p) {
    case 's': {
      const char *s = va_arg(ap, const char *);
      unsigned n = 0;
      for (const char *q = s ? s : "(null)"; *q; ++q, ++n) console_putc(*q);
      for (; n < width; ++n) console_putc(' ');
      break;
    }
    case 'c':
      console_putc(char(va_arg(ap, int)));
      break;
    case 'd': {
      int64_t v = is_long ? va_arg(ap, long) : va_arg(ap, int);
      if (v < 0) {
        console_putc('-');
        v = -v;
      }
      put_unsigned(uint64_t(v), 10, width, pad);
      break;
    }
    case 'u':
      put_unsigned(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10, width, pad);
      break;
    case 'x':
      put_unsigned(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 16, width, pad);
      break;
    case 'p':
      console_putc('0');
      console_putc('x');
      put_unsigned(reinterpret_cast<uintptr_t>(va_arg(ap, void *)), 16, width, pad);
      break;
    case '%':
      console_putc('%');
      break;
    default:
      console_putc('%');
      if (*p) console_putc(*p);
      else --p;
      break;
    }
  }
  va_end(ap);
}
