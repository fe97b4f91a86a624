// The C library's standard streams, exit, and the pieces of the C++ runtime
// that the loader needs without a heap.
// Layer: boot driver [loader_core].
#include "runtime.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "constructors.h"
#include "line_buffer.h"
#include "support.h"

// The C library's own buffered streams allocate; these two use static storage:
// stdout is line-buffered, stderr unbuffered. (The link has no heap symbols:
// anything that pulls in malloc fails to link.)
namespace {

Line_buffer stdout_buffer(1);

int flush_stdout(FILE *) {
  stdout_buffer.flush();
  return 0;
}

int put_stdout(char c, FILE *) {
  stdout_buffer.put(c);
  return 0;
}

int put_stderr(char c, FILE *) {
  console_write(2, &c, 1);
  return 0;
}

FILE stdout_file = FDEV_SETUP_STREAM(put_stdout, nullptr, flush_stdout, _FDEV_SETUP_WRITE);
FILE stderr_file = FDEV_SETUP_STREAM(put_stderr, nullptr, nullptr, _FDEV_SETUP_WRITE);

}  // namespace

// Declared by the C library's header (without C linkage; variable names are
// not mangled either way).
FILE *const stdout = &stdout_file;
FILE *const stderr = &stderr_file;
// Never read: keys come only from console_getchar.
FILE *const stdin = nullptr;

extern "C" {

// Without a console ("-noserial") every message is dropped: not formatting
// it at all saves a third of the loader's own work on such a boot.
int printf(const char *format, ...) {
  if (!get_console_device()) return 0;
  va_list args;
  va_start(args, format);
  int n = vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

// A plain search: the loader looks for options in command lines, short
// texts for which the C library's two-way search is 1.6 KiB of code.
char *strstr(const char *text, const char *pattern) {
  if (!*pattern) return const_cast<char *>(text);
  size_t n = strlen(pattern);
  for (; (text = strchr(text, *pattern)); ++text)
    if (strncmp(text, pattern, n) == 0) return const_cast<char *>(text);
  return nullptr;
}

// No exit handlers run: the loader ends in the reboot prompt.
void exit(int status) { loader_exit(status); }

// Registered destructors would only run at exit, which never comes.
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }
int atexit(void (*)(void)) { return 0; }
__attribute__((visibility("hidden"))) void *__dso_handle = nullptr;

void __cxa_pure_virtual() { panic("Pure virtual function called"); }

// From the link (loader.lds).
extern char _tls_thread_pointer[] __attribute__((visibility("hidden")));
extern Constructor const __preinit_array_start[], __preinit_array_end[];
extern Constructor const __init_array_start[], __init_array_end[];
extern Constructor const __ctors_start[], __ctors_end[];

}  // extern "C"

uint64_t loader_start_counter = 0;

void record_start_counter() {
  uint64_t v;
  asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(v) : : "memory");
  loader_start_counter = v;
}

void init_thread_pointer() {
  asm volatile("msr tpidr_el0, %0" : : "r"(_tls_thread_pointer) : "memory");
}

void link_constructor_tables(Constructor_table (&tables)[constructor_table_count]) {
  tables[0] = {__preinit_array_start, __preinit_array_end};
  tables[1] = {__init_array_start, __init_array_end};
  tables[2] = {__ctors_start, __ctors_end};
}

// The loader has no heap and never frees: a delete is reported and ignored.
void operator delete(void *ptr) noexcept {
  char line[64];
  int n = snprintf(line, sizeof line, "operator delete(%p) ignored\n", ptr);
  console_write(1, line, n);
}

void operator delete(void *ptr, decltype(sizeof 0) size) noexcept {
  char line[80];
  int n = snprintf(line, sizeof line, "operator delete(%p, %lu) ignored\n", ptr,
                   static_cast<unsigned long>(size));
  console_write(1, line, n);
}
