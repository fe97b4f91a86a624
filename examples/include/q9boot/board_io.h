/* Output and the end of a run for a kernel on the emulated boards q9boot
   boots on (q9boot-qemu): the ZCU102's Cadence UART0, QEMU virt's PL011,
   the UART the kernel options record names, and the semihosting exit whose
   status the runner reports. Plain C99, header only, no library needed.
   The guide /usr/share/doc/q9boot/writing-a-kernel.md explains each.

   Every register access is volatile and 32 bits wide; the kernel runs
   identity mapped (virtual = physical) with the firmware's MMU set-up, where
   these registers are device memory. */
#ifndef Q9BOOT_BOARD_IO_H
#define Q9BOOT_BOARD_IO_H

#include <stdint.h>

#include <q9boot/kernel_options_layout.h>

/* The ZCU102's UART0, a Cadence UART, set up by the loader at 115200 baud. */
#define Q9_ZCU102_UART0_BASE 0xFF000000u
#define Q9_CADENCE_SR 0x2Cu              /* channel status */
#define Q9_CADENCE_FIFO 0x30u            /* transmit and receive FIFO */
#define Q9_CADENCE_SR_TXEMPTY (1u << 3)  /* everything sent */
#define Q9_CADENCE_SR_TXFULL (1u << 4)   /* no room for another byte */

/* QEMU virt's UART0, a PL011, set up by the firmware. */
#define Q9_VIRT_UART0_BASE 0x09000000u
#define Q9_PL011_DR 0x00u                /* data */
#define Q9_PL011_FR 0x18u                /* flags */
#define Q9_PL011_FR_BUSY (1u << 3)       /* still sending */
#define Q9_PL011_FR_TXFF (1u << 5)       /* transmit FIFO full */

/* The kinds of UART these helpers drive. */
enum q9_uart_kind { Q9_UART_CADENCE = 1, Q9_UART_PL011 = 2 };

struct q9_uart {
  uintptr_t base;
  enum q9_uart_kind kind;
};

static inline uint32_t q9_mmio_read32(uintptr_t address) {
  return *(const volatile uint32_t *)address;
}

static inline void q9_mmio_write32(uintptr_t address, uint32_t value) {
  *(volatile uint32_t *)address = value;
}

/* The UART base address the kernel options record holds (64 bits,
   unaligned): the loader's console on the generic platform, UART0 on the
   ZCU102. `record` is the kernel's own record. */
static inline uintptr_t q9_uart_base_from_options(const volatile uint8_t *record) {
  const volatile uint8_t *base = record + Q9_KOPTS_OFF_UART + Q9_KOPTS_UART_OFF_BASE;
  uint64_t v = 0;
  unsigned i;
  for (i = 8; i-- > 0;) v = (v << 8) | base[i];
  return (uintptr_t)v;
}

/* Waits while the transmitter has no room, then sends one byte. */
static inline void q9_uart_putc(const struct q9_uart *u, char c) {
  if (u->kind == Q9_UART_CADENCE) {
    while (q9_mmio_read32(u->base + Q9_CADENCE_SR) & Q9_CADENCE_SR_TXFULL) {}
    q9_mmio_write32(u->base + Q9_CADENCE_FIFO, (uint8_t)c);
  } else {
    while (q9_mmio_read32(u->base + Q9_PL011_FR) & Q9_PL011_FR_TXFF) {}
    q9_mmio_write32(u->base + Q9_PL011_DR, (uint8_t)c);
  }
}

/* A string, with a carriage return before each line feed (serial consoles
   want both). */
static inline void q9_uart_puts(const struct q9_uart *u, const char *s) {
  for (; *s; ++s) {
    if (*s == '\n') q9_uart_putc(u, '\r');
    q9_uart_putc(u, *s);
  }
}

/* Waits until every byte has left the UART: call it before the run ends,
   or the last line may be lost. */
static inline void q9_uart_flush(const struct q9_uart *u) {
  if (u->kind == Q9_UART_CADENCE) {
    while (!(q9_mmio_read32(u->base + Q9_CADENCE_SR) & Q9_CADENCE_SR_TXEMPTY)) {}
  } else {
    while (q9_mmio_read32(u->base + Q9_PL011_FR) & Q9_PL011_FR_BUSY) {}
  }
}

/* Semihosting: SYS_EXIT (operation 0x18 in w0) with the parameter block
   {ADP_Stopped_ApplicationExit, status} in x1, through hlt #0xf000. QEMU
   (-semihosting-config enable=on, which q9boot-qemu sets) ends with the
   status as its exit status, and q9boot-qemu exits with it. On the emulated
   ZCU102 use 0 to 9: the test firmware reports its own ends as 10 to 15.
   Without a debugger or emulator to catch it, hlt stops the processor with
   an exception: a kernel on a real board never calls this. */
#define Q9_SEMIHOSTING_SYS_EXIT 0x18u
#define Q9_ADP_STOPPED_APPLICATION_EXIT 0x20026u

static inline void q9_semihosting_exit(int status) {
  static uint64_t block[2];
  register uint64_t op __asm__("x0") = Q9_SEMIHOSTING_SYS_EXIT;
  register uint64_t arg __asm__("x1") = (uint64_t)(uintptr_t)block;
  block[0] = Q9_ADP_STOPPED_APPLICATION_EXIT;
  block[1] = (uint64_t)(int64_t)status;
  __asm__ volatile("hlt #0xf000" : "+r"(op) : "r"(arg) : "memory");
  for (;;) __asm__ volatile("wfi");
}

#endif
