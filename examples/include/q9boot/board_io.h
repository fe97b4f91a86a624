/* Output and the end of a run for a kernel on the boards q9boot boots on:
   the ZCU102's Cadence UART0, QEMU virt's PL011, the UART the kernel options
   record names (PL011, SBSA, 16550 or Cadence), the modules of the module
   information block by name, the generic platform's firmware hand-over record
   (module "uefi"), and the semihosting exit whose status the runner reports.
   Plain C (C99 or later), header only, no library needed. The guide
   /usr/share/doc/q9boot/writing-a-kernel.md explains each.

   Every register access is volatile, as wide as the UART's kind asks; the
   kernel runs identity mapped (virtual = physical) with the firmware's MMU
   set-up, where these registers are device memory. */
#ifndef Q9BOOT_BOARD_IO_H
#define Q9BOOT_BOARD_IO_H

#include <stdint.h>

#include <q9boot/firmware_handover_layout.h>
#include <q9boot/firmware_tables_layout.h>
#include <q9boot/kernel_options_layout.h>
#include <q9boot/mbi_layout.h>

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

/* A 16550: registers 1 << shift bytes apart, transmit holding register 0,
   line status register 5. */
#define Q9_16550_THR 0u
#define Q9_16550_LSR 5u
#define Q9_16550_LSR_THRE (1u << 5)      /* room for a byte */
#define Q9_16550_LSR_TEMT (1u << 6)      /* everything sent */

/* The kinds of UART these helpers drive: the kernel options record's codes. */
enum q9_uart_kind {
  Q9_UART_PL011 = Q9_KOPTS_UART_PL011,
  Q9_UART_SBSA = Q9_KOPTS_UART_SBSA,     /* driven as a PL011, 32-bit accesses */
  Q9_UART_16550 = Q9_KOPTS_UART_NS16550,
  Q9_UART_CADENCE = Q9_KOPTS_UART_CADENCE
};

struct q9_uart {
  uintptr_t base;
  enum q9_uart_kind kind;
  unsigned shift;  /* 16550: register spacing 1 << shift bytes */
  unsigned width;  /* 16550: access width in bytes (1, 2, 4); 0: 4 when shift > 0, else 1 */
};

static inline uint32_t q9_mmio_read32(uintptr_t address) {
  return *(const volatile uint32_t *)address;
}

static inline void q9_mmio_write32(uintptr_t address, uint32_t value) {
  *(volatile uint32_t *)address = value;
}

/* Little-endian, byte by byte: the records' fields are unaligned, and the
   loader wrote them behind the compiler's back. */
static inline uint64_t q9_load_le(uint64_t address, unsigned bytes) {
  const volatile uint8_t *p = (const volatile uint8_t *)(uintptr_t)address;
  uint64_t v = 0;
  while (bytes--) v = (v << 8) | p[bytes];
  return v;
}

/* The UART base address the kernel options record holds (64 bits,
   unaligned): the loader's console on the generic platform, UART0 on the
   ZCU102. `record` is the kernel's own record. */
static inline uintptr_t q9_uart_base_from_options(const volatile uint8_t *record) {
  return (uintptr_t)q9_load_le((uint64_t)(uintptr_t)record + Q9_KOPTS_OFF_UART + Q9_KOPTS_UART_OFF_BASE, 8);
}

/* The memory-mapped UART the kernel options record declares, into *u: 1,
   or 0 when it declares none (the kernel then keeps off the serial port).
   The record states the kind on the generic platform; where it does not
   (kind 0, as on the ZCU102) `assumed` is taken. */
static inline int q9_uart_from_options(const volatile uint8_t *record, enum q9_uart_kind assumed,
                                       struct q9_uart *u) {
  uint64_t uart = (uint64_t)(uintptr_t)record + Q9_KOPTS_OFF_UART;
  uint32_t flags = (uint32_t)q9_load_le((uint64_t)(uintptr_t)record + Q9_KOPTS_OFF_FLAGS, 4);
  unsigned kind = (unsigned)q9_load_le(uart + Q9_KOPTS_UART_OFF_KIND, 1);
  if ((flags & Q9_KOPTS_F_UART_VALID) != Q9_KOPTS_F_UART_VALID) return 0;
  if (q9_load_le(uart + Q9_KOPTS_UART_OFF_ACCESS, 1) != 2) return 0;  /* not memory-mapped */
  if (kind > Q9_KOPTS_UART_CADENCE) return 0;                          /* a kind not known here */
  u->base = (uintptr_t)q9_load_le(uart + Q9_KOPTS_UART_OFF_BASE, 8);
  u->kind = kind ? (enum q9_uart_kind)kind : assumed;
  u->shift = (unsigned)q9_load_le(uart + Q9_KOPTS_UART_OFF_SHIFT, 1);
  u->width = (unsigned)q9_load_le(uart + Q9_KOPTS_UART_OFF_WIDTH, 1);
  return 1;
}

/* The UART kind the record states (enum q9_uart_kind), or 0 where it does
   not: then the kernel must know its board's UART. */
static inline unsigned q9_uart_kind_stated(const volatile uint8_t *record) {
  return (unsigned)record[Q9_KOPTS_OFF_UART + Q9_KOPTS_UART_OFF_KIND];
}

/* A 16550 register, as wide as the UART is wired. */
static inline uint32_t q9_16550_read(const struct q9_uart *u, unsigned reg) {
  uintptr_t a = u->base + ((uintptr_t)reg << u->shift);
  unsigned width = u->width ? u->width : u->shift ? 4 : 1;
  if (width == 4) return *(const volatile uint32_t *)a;
  if (width == 2) return *(const volatile uint16_t *)a;
  return *(const volatile uint8_t *)a;
}

static inline void q9_16550_write(const struct q9_uart *u, unsigned reg, uint8_t value) {
  uintptr_t a = u->base + ((uintptr_t)reg << u->shift);
  unsigned width = u->width ? u->width : u->shift ? 4 : 1;
  if (width == 4) *(volatile uint32_t *)a = value;
  else if (width == 2) *(volatile uint16_t *)a = value;
  else *(volatile uint8_t *)a = value;
}

/* Waits while the transmitter has no room, then sends one byte. */
static inline void q9_uart_putc(const struct q9_uart *u, char c) {
  if (u->kind == Q9_UART_CADENCE) {
    while (q9_mmio_read32(u->base + Q9_CADENCE_SR) & Q9_CADENCE_SR_TXFULL) {}
    q9_mmio_write32(u->base + Q9_CADENCE_FIFO, (uint8_t)c);
  } else if (u->kind == Q9_UART_16550) {
    while (!(q9_16550_read(u, Q9_16550_LSR) & Q9_16550_LSR_THRE)) {}
    q9_16550_write(u, Q9_16550_THR, (uint8_t)c);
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
  } else if (u->kind == Q9_UART_16550) {
    while (!(q9_16550_read(u, Q9_16550_LSR) & Q9_16550_LSR_TEMT)) {}
  } else {
    while (q9_mmio_read32(u->base + Q9_PL011_FR) & Q9_PL011_FR_BUSY) {}
  }
}

/* --- The module information block and the generic platform's hand-over --- */

/* The entry of the module whose command line is `name` (its first word:
   the text up to a blank or the end), or 0. `mbi` is the KIP's mbi_address. */
static inline uint64_t q9_module_by_cmdline(uint64_t mbi, const char *name) {
  uint64_t count = q9_load_le(mbi + Q9_MBI_OFF_MODS_COUNT, 4);
  uint64_t table = q9_load_le(mbi + Q9_MBI_OFF_MODS_TABLE, 8);
  uint64_t i;
  for (i = 0; i < count && i < Q9_MBI_MAX_MODS; ++i) {
    uint64_t entry = table + i * Q9_MBI_ENTRY_SIZE;
    const volatile char *text = (const volatile char *)(uintptr_t)q9_load_le(entry + Q9_MBI_E_CMDLINE, 8);
    unsigned n = 0;
    if (!text) continue;
    while (name[n] && text[n] == name[n]) ++n;
    if (!name[n] && (text[n] == 0 || text[n] == ' ')) return entry;
  }
  return 0;
}

/* The firmware hand-over record (module "uefi"), or 0: the ZCU102 image
   hands over none. */
static inline uint64_t q9_handover_record(uint64_t mbi) {
  uint64_t entry = q9_module_by_cmdline(mbi, Q9_HANDOVER_MODULE_NAME);
  uint64_t record = entry ? q9_load_le(entry + Q9_MBI_E_START, 8) : 0;
  if (!record || q9_load_le(record + Q9_HANDOVER_OFF_MAGIC, 4) != Q9_HANDOVER_MAGIC ||
      q9_load_le(record + Q9_HANDOVER_OFF_VERSION, 4) != Q9_HANDOVER_VERSION)
    return 0;
  return record;
}

static inline uint32_t q9_handover_flags(uint64_t record) {
  return (uint32_t)q9_load_le(record + Q9_HANDOVER_OFF_FLAGS, 4);
}

static inline uint32_t q9_handover_psci(uint64_t record) {
  return (uint32_t)q9_load_le(record + Q9_HANDOVER_OFF_PSCI, 4);
}

/* The EFI system table: runtime services, configuration tables. */
static inline uint64_t q9_handover_system_table(uint64_t record) {
  return q9_load_le(record + Q9_HANDOVER_OFF_SYSTEM_TABLE, 8);
}

/* The final memory map: its first descriptor, the stride and the count. */
static inline uint64_t q9_handover_map(uint64_t record) { return record + Q9_HANDOVER_OFF_MAP; }

static inline uint64_t q9_handover_desc_size(uint64_t record) {
  return q9_load_le(record + Q9_HANDOVER_OFF_DESC_SIZE, 8);
}

static inline uint64_t q9_handover_map_count(uint64_t record) {
  uint64_t stride = q9_handover_desc_size(record);
  return stride ? q9_load_le(record + Q9_HANDOVER_OFF_MAP_SIZE, 8) / stride : 0;
}

/* The system table's BootServices pointer: 0 once the firmware was left. */
static inline uint64_t q9_system_table_boot_services(uint64_t system_table) {
  return q9_load_le(system_table + Q9_UEFI_ST_OFF_BOOT_SERVICES, 8);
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
