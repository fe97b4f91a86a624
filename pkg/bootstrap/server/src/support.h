// Console output, key input, assertions and the fatal paths that all end in
// the reboot prompt.
// Layer: support [loader_support].
#pragma once

#include <stddef.h>
#include <stdint.h>

class Serial_device;

typedef uint8_t q9_uint8_t;

void set_console_device(Serial_device *dev);
Serial_device *get_console_device();

// The C library's output hook for descriptors 1 and 2.
extern "C" long console_write(int fd, const void *bytes, unsigned long count);

// The next key, or -1 at once when there is no console.
int console_getchar();

[[noreturn]] void reboot_prompt();
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned line,
                              const char *function);

// The one door out: panic, failed assertions and every other fatal path end
// here, and here in the reboot prompt; the status is not used. The C
// library's `exit` leads here too (runtime.target.cc).
[[noreturn]] void loader_exit(int status);

// Source path of the current file from the repository root, without its
// extension; set per file by the build.
#ifndef SRC_PATH
#define SRC_PATH "?file?"
#endif

#define ASSERT(expr) \
  ((expr) ? (void)0 : assert_fail(#expr, SRC_PATH, __LINE__, __PRETTY_FUNCTION__))
