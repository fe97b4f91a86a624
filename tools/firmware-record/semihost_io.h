/*
 * Semihosting for the small gnu-efi applications that write what a
 * firmware offers to files on the host (QEMU with
 * -semihosting-config enable=on,target=native): files land in QEMU's
 * working directory, and the run ends with the application's code.
 */
#ifndef SEMIHOST_IO_H
#define SEMIHOST_IO_H

#include <efi.h>

#define SYS_OPEN 0x01
#define SYS_CLOSE 0x02
#define SYS_WRITE 0x05
#define SYS_EXIT 0x18
#define OPEN_WB 5 /* "wb" */

static inline UINT64 semihost(UINT64 op, UINT64 *block) {
  register UINT64 x0 __asm__("x0") = op;
  register UINT64 x1 __asm__("x1") = (UINT64)block;
  __asm__ volatile("hlt #0xf000" : "+r"(x0) : "r"(x1) : "memory");
  return x0;
}

static inline UINTN length_of(const char *s) {
  UINTN n = 0;
  while (s[n])
    n++;
  return n;
}

/* Whether all size bytes were written to the host file name. */
static inline int write_file(const char *name, const void *bytes, UINT64 size) {
  UINT64 open[3] = {(UINT64)name, OPEN_WB, length_of(name)};
  UINT64 handle = semihost(SYS_OPEN, open);
  if (handle == (UINT64)-1)
    return 0;
  UINT64 write[3] = {handle, (UINT64)bytes, size};
  UINT64 left = semihost(SYS_WRITE, write);
  UINT64 close[1] = {handle};
  semihost(SYS_CLOSE, close);
  return left == 0;
}

static inline void end_run(UINT64 code) {
  UINT64 exit[2] = {0x20026 /* ADP_Stopped_ApplicationExit */, code};
  semihost(SYS_EXIT, exit);
}

#endif
