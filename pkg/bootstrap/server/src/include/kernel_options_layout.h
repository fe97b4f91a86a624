/* The kernel options record inside the kernel image: 192 bytes, little-endian,
   fields unaligned. Shared by the loader, the stand-in kernel, kernels in C
   and the tests: the values are the Q9_KOPTS_ macros (plain C); C++ code uses
   the kopts:: names made from them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define Q9_KOPTS_MAGIC 0x51394B43u              /* "CK9Q" */
#define Q9_KOPTS_VERSION 4u
#define Q9_KOPTS_SIZE 0xc0

#define Q9_KOPTS_OFF_MAGIC 0                    /* u32 */
#define Q9_KOPTS_OFF_VERSION 4                  /* u32 */
#define Q9_KOPTS_OFF_FLAGS 8                    /* u32 */
#define Q9_KOPTS_OFF_KMEMSIZE 12                /* u32 */
#define Q9_KOPTS_OFF_UART 16                    /* 28 bytes */
#define Q9_KOPTS_UART_SIZE 28
#define Q9_KOPTS_OFF_PLATFORM_WORD 44           /* u64 (0x2c) */
#define Q9_KOPTS_OFF_KDX_CMD 52                 /* 128 bytes */
#define Q9_KOPTS_KDX_CMD_SIZE 128
#define Q9_KOPTS_OFF_TBUF_ENTRIES 180           /* u32 */
#define Q9_KOPTS_OFF_OUT_BUF 184                /* u32 */
#define Q9_KOPTS_OFF_NODE 188                   /* u32 */

/* Offsets inside the 28-byte UART description. */
#define Q9_KOPTS_UART_OFF_CLOCK 8               /* u32 */
#define Q9_KOPTS_UART_OFF_BAUD 12               /* u32 */
#define Q9_KOPTS_UART_OFF_IRQ 16                /* u16 */
#define Q9_KOPTS_UART_OFF_SHIFT 18              /* u8 */
#define Q9_KOPTS_UART_OFF_ACCESS 19             /* u8 */
#define Q9_KOPTS_UART_OFF_BASE 20               /* u64 */

/* Bits of the flags word. */
#define Q9_KOPTS_F_WAIT 0x1u
#define Q9_KOPTS_F_SERIAL_ESC 0x2u
#define Q9_KOPTS_F_NOSERIAL 0x4u
#define Q9_KOPTS_F_NOSCREEN 0x8u
#define Q9_KOPTS_F_ESC 0x10u
#define Q9_KOPTS_F_NOKDX 0x20u
#define Q9_KOPTS_F_NOHLT 0x80u
#define Q9_KOPTS_F_APIC 0x100u
#define Q9_KOPTS_F_LOADCNT 0x200u
#define Q9_KOPTS_F_WATCHDOG 0x400u
#define Q9_KOPTS_F_IRQ0 0x2000u
#define Q9_KOPTS_F_NOSFN 0x8000u
#define Q9_KOPTS_F_KDX_NEVER_STOP 0x10000u
#define Q9_KOPTS_F_KMEMSIZE 0x20000u
#define Q9_KOPTS_F_TBUF_ENTRIES 0x40000u
#define Q9_KOPTS_F_OUT_BUF 0x80000u
#define Q9_KOPTS_F_UART_VALID 0x700000u
#define Q9_KOPTS_F_KDX_CMD 0x800000u

#ifdef __cplusplus
namespace kopts {

constexpr uint32_t magic = Q9_KOPTS_MAGIC;
constexpr uint32_t version = Q9_KOPTS_VERSION;
constexpr size_t size = Q9_KOPTS_SIZE;

constexpr size_t off_magic = Q9_KOPTS_OFF_MAGIC;
constexpr size_t off_version = Q9_KOPTS_OFF_VERSION;
constexpr size_t off_flags = Q9_KOPTS_OFF_FLAGS;
constexpr size_t off_kmemsize = Q9_KOPTS_OFF_KMEMSIZE;
constexpr size_t off_uart = Q9_KOPTS_OFF_UART;
constexpr size_t uart_size = Q9_KOPTS_UART_SIZE;
constexpr size_t off_platform_word = Q9_KOPTS_OFF_PLATFORM_WORD;
constexpr size_t off_kdx_cmd = Q9_KOPTS_OFF_KDX_CMD;
constexpr size_t kdx_cmd_size = Q9_KOPTS_KDX_CMD_SIZE;
constexpr size_t off_tbuf_entries = Q9_KOPTS_OFF_TBUF_ENTRIES;
constexpr size_t off_out_buf = Q9_KOPTS_OFF_OUT_BUF;
constexpr size_t off_node = Q9_KOPTS_OFF_NODE;

constexpr size_t uart_off_clock = Q9_KOPTS_UART_OFF_CLOCK;
constexpr size_t uart_off_baud = Q9_KOPTS_UART_OFF_BAUD;
constexpr size_t uart_off_irq = Q9_KOPTS_UART_OFF_IRQ;
constexpr size_t uart_off_shift = Q9_KOPTS_UART_OFF_SHIFT;
constexpr size_t uart_off_access = Q9_KOPTS_UART_OFF_ACCESS;
constexpr size_t uart_off_base = Q9_KOPTS_UART_OFF_BASE;

enum Flag : uint32_t {
  F_wait = Q9_KOPTS_F_WAIT,
  F_serial_esc = Q9_KOPTS_F_SERIAL_ESC,
  F_noserial = Q9_KOPTS_F_NOSERIAL,
  F_noscreen = Q9_KOPTS_F_NOSCREEN,
  F_esc = Q9_KOPTS_F_ESC,
  F_nokdx = Q9_KOPTS_F_NOKDX,
  F_nohlt = Q9_KOPTS_F_NOHLT,
  F_apic = Q9_KOPTS_F_APIC,
  F_loadcnt = Q9_KOPTS_F_LOADCNT,
  F_watchdog = Q9_KOPTS_F_WATCHDOG,
  F_irq0 = Q9_KOPTS_F_IRQ0,
  F_nosfn = Q9_KOPTS_F_NOSFN,
  F_kdx_never_stop = Q9_KOPTS_F_KDX_NEVER_STOP,
  F_kmemsize = Q9_KOPTS_F_KMEMSIZE,
  F_tbuf_entries = Q9_KOPTS_F_TBUF_ENTRIES,
  F_out_buf = Q9_KOPTS_F_OUT_BUF,
  F_uart_valid = Q9_KOPTS_F_UART_VALID,
  F_kdx_cmd = Q9_KOPTS_F_KDX_CMD,
};

}  // namespace kopts
#endif
