#include "console.h"

#include <stdarg.h>

namespace {

inline uint32_t mmio_read32(uintptr_t a) { return *reinterpret_cast<volatile uint32_t *>(a); }
inline void mmio_write32(uintptr_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(a) = v; }
inline uint8_t mmio_read8(uintptr_t a) { return *reinterpret_cast<volatile uint8_t *>(a); }
inline void mmio_write8(uintptr_t a, uint8_t v) { *reinterpret_cast<volatile uint8_t *>(a) = v; }
inline uint16_t mmio_read16(uintptr_t a) { return *reinterpret_cast<volatile uint16_t *>(a); }
inline void mmio_write16(uintptr_t a, uint16_t v) { *reinterpret_cast<volatile uint16_t *>(a) = v; }

// Bounded waits: a UART that never drains must not hang the report.
constexpr unsigned max_polls = 3000000;

// The UART in use: fixed by the build for a board whose UART the kernel
// knows, else the one the kernel options record names (console_use_uart).
#if defined(STANDIN_UART_PL011)
Console_uart uart = {Console_uart::pl011, STANDIN_UART_BASE, 0, 0};
#elif defined(STANDIN_UART_CADENCE)
Console_uart uart = {Console_uart::cadence, STANDIN_UART_BASE, 0, 0};
#else
Console_uart uart = {Console_uart::none, 0, 0, 0};
#endif

// PL011: data register and flag register (TXFF, BUSY).
namespace pl011 {
constexpr uintptr_t data = 0x00, flags = 0x18;
constexpr uint32_t tx_full = 1u << 5, busy = 1u << 3;
}  // namespace pl011

// Cadence UART of the ZynqMP: FIFO and channel status (TFUL, TEMPTY).
namespace cadence {
constexpr uintptr_t data = 0x30, status = 0x2c;
constexpr uint32_t tx_full = 1u << 4, tx_empty = 1u << 3;
}  // namespace cadence

// 16550: registers 1 << shift bytes apart; the transmit holding register and
// the line status register (THRE, TEMT). Accessed as wide as the record
// says; when it does not say, registers spaced by one byte bytewise, wider
// spacings as 32-bit words (the usual wiring).
namespace ns16550 {
constexpr unsigned thr = 0, lsr = 5;
constexpr uint32_t thr_empty = 1u << 5, tx_empty = 1u << 6;
}  // namespace ns16550

// A stated width wins. Without one, shift 0 gives bytewise access and any other shift gives 4
// bytes, so shift 2 means 32-bit words.
unsigned ns16550_width() { return uart.width ? uart.width : uart.shift ? 4 : 1; }

uint32_t ns16550_read(unsigned reg) {
  // With shift 2 the line status register (5) lies at base + 0x14, with shift 0 at base + 5.
  uintptr_t a = uart.base + (uintptr_t(reg) << uart.shift);
  switch (ns16550_width()) {
  case 4: return mmio_read32(a);
  case 2: return mmio_read16(a);
  default: return mmio_read8(a);
  }
}

void ns16550_write(unsigned reg, uint8_t v) {
  uintptr_t a = uart.base + (uintptr_t(reg) << uart.shift);
  switch (ns16550_width()) {
  case 4: mmio_write32(a, v); break;
  case 2: mmio_write16(a, v); break;
  default: mmio_write8(a, v); break;
  }
}

// PL011 and Cadence report a full FIFO, so their bit is inverted; the 16550 reports an empty
// holding register, so its bit is taken as it is.
bool tx_ready() {
  switch (uart.kind) {
  case Console_uart::pl011:
  case Console_uart::sbsa: return !(mmio_read32(uart.base + pl011::flags) & pl011::tx_full);
  case Console_uart::cadence: return !(mmio_read32(uart.base + cadence::status) & cadence::tx_full);
  case Console_uart::ns16550: return ns16550_read(ns16550::lsr) & ns16550::thr_empty;
  default: return true;
  }
}

// Stricter than tx_ready: room for one more byte is not enough here, what was queued before must
// have left too.
bool tx_idle() {
  switch (uart.kind) {
  case Console_uart::pl011:
  case Console_uart::sbsa: return !(mmio_read32(uart.base + pl011::flags) & pl011::busy);
  case Console_uart::cadence: return mmio_read32(uart.base + cadence::status) & cadence::tx_empty;
  case Console_uart::ns16550: return ns16550_read(ns16550::lsr) & ns16550::tx_empty;
  default: return true;
  }
}

// Without a UART: semihosting SYS_WRITEC, which QEMU shows on its own output.
void semihosting_putc(char c) {
  // SYS_WRITEC takes the address of the character, not its value, so the character needs a place
  // in memory. The "memory" clobber below makes the compiler store it before the trap.
  static char cell;
  cell = c;
  register uint64_t op asm("x0") = 0x03;
  register uint64_t arg asm("x1") = reinterpret_cast<uintptr_t>(&cell);
  asm volatile("hlt #0xf000" : "+r"(op) : "r"(arg) : "memory");
}

void raw_putc(char c) {
  if (uart.kind == Console_uart::none) return semihosting_putc(c);
  // When the polls run out the byte is written anyway: a stuck UART costs characters, not the run.
  for (unsigned i = 0; i < max_polls && !tx_ready(); ++i) {}
  switch (uart.kind) {
  case Console_uart::ns16550: ns16550_write(ns16550::thr, uint8_t(c)); break;
  case Console_uart::cadence: mmio_write32(uart.base + cadence::data, uint8_t(c)); break;
  default: mmio_write32(uart.base + pl011::data, uint8_t(c)); break;
  }
}

// Digits come out lowest first and are printed backwards. The do loop makes 0 print as "0". 24
// places are enough, as a 64-bit value has at most 20 decimal digits. A width smaller than the
// number cuts nothing off.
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

void console_use_uart(const Console_uart &u) { uart = u; }

const Console_uart &console_uart() { return uart; }

// Gives up after max_polls like raw_putc; without a UART it returns at once.
void console_flush() {
  for (unsigned i = 0; i < max_polls && !tx_idle(); ++i) {}
}

// After '%' come, in this order, an optional 0, the width, any number of l's and the conversion.
// %06x with 32 gives pad '0', width 6, digits "20", and prints 000020.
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
      // Text is padded on the right with blanks, while numbers are padded on the left.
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
      // A '%' that ends the format steps back, so that the loop's own ++p lands on the terminator
      // and not behind it.
      if (*p) console_putc(*p);
      else --p;
      break;
    }
  }
  va_end(ap);
}

void say_bytes(const char *what, const unsigned char *p, uint32_t size) {
  static const char digits[] = "0123456789abcdef";
  for (uint32_t line = 0; line < size; line += 32) {
    // 32 bytes give 64 digits, plus the terminator. With size 40 the first line holds 32 bytes at
    // offset 000000, the second 8 bytes at 000020; size 0 prints nothing.
    char text[65];
    unsigned n = 0;
    for (uint32_t i = line; i < size && i < line + 32; ++i) {
      text[n++] = digits[p[i] >> 4];
      text[n++] = digits[p[i] & 15];
    }
    text[n] = 0;
    say("standin:   %s bytes %06x: %s\n", what, line, text);
  }
}
