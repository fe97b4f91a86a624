// Output of the stand-in kernel: polled writes to the board's UART and a
// small formatter (%s %c %d %u %x %p with optional zero padding and width).
#pragma once

#include <stdint.h>

void console_putc(char c);
void console_flush();
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
