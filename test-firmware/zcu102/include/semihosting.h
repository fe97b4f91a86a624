/*
 * The end of a run under QEMU: semihosting SYS_EXIT with
 * ADP_Stopped_ApplicationExit and the status as sub-code, so that QEMU
 * exits with that status (-semihosting-config enable=on,target=native).
 * Shared by the firmware and its test application. The stand-in kernels
 * (payloads/kernel/sysregs.h) and the example kernel
 * (examples/hello-kernel/hello.c) build without the firmware and keep a
 * copy; tests/emulator/test_kept_copies.py holds them to this one.
 * Plain C, for C and C++. Returns only when semihosting is off.
 */
#ifndef Q9_TEST_FIRMWARE_SEMIHOSTING_H
#define Q9_TEST_FIRMWARE_SEMIHOSTING_H

#include <stdint.h>

#define SEMIHOSTING_SYS_EXIT 0x18u
#define SEMIHOSTING_APPLICATION_EXIT 0x20026u /* ADP_Stopped_ApplicationExit */

static inline void semihosting_exit_with(int64_t status) {
  static uint64_t block[2];
  block[0] = SEMIHOSTING_APPLICATION_EXIT;
  block[1] = (uint64_t)status;
  register uint64_t op __asm__("x0") = SEMIHOSTING_SYS_EXIT;
  register uint64_t arg __asm__("x1") = (uint64_t)(uintptr_t)block;
  __asm__ volatile("hlt #0xf000" : "+r"(op) : "r"(arg) : "memory");
}

#endif
