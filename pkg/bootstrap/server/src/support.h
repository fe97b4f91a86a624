// Console output, key input, assertions and the fatal paths that all end in
// the reboot prompt.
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

// The one door to the machine on every fatal path: the platform layer
// installs the board's reset once it has chosen the board. Until then, and
// when the reset returns, the loader stops where it is.
typedef void (*Reset_hook)();
void set_reset_hook(Reset_hook hook);
[[noreturn]] void machine_reset();

[[noreturn]] void reboot_prompt();
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned line,
                              const char *function);

// The loader's exit: ends in the reboot prompt; the status is not used.
// On the target this is the C library's `exit`; host tests reach it through
// a wrapped `exit`.
[[noreturn]] void loader_exit(int status);

// Source path of the current file from the repository root, without its
// extension; set per file by the build.
#ifndef SRC_PATH
#define SRC_PATH "?file?"
#endif

#define ASSERT(expr) \
  ((expr) ? (void)0 : assert_fail(#expr, SRC_PATH, __LINE__, __PRETTY_FUNCTION__))
