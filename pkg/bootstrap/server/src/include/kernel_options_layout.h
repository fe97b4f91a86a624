// The kernel options record inside the kernel image: 192 bytes, little-endian,
// fields unaligned. Shared by the loader, the stand-in kernel and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kopts {

constexpr uint32_t magic = 0x51394B43;   // "CK9Q"
constexpr uint32_t version = 4;
constexpr size_t size = 0xc0;

constexpr size_t off_magic = 0;          // u32
constexpr size_t off_version = 4;        // u32
constexpr size_t off_flags = 8;          // u32
constexpr size_t off_kmemsize = 12;      // u32
constexpr size_t off_uart = 16;          // 28 bytes
constexpr size_t uart_size = 28;
constexpr size_t off_platform_word = 44; // u64 (0x2c)
constexpr size_t off_kdx_cmd = 52;       // 128 bytes
constexpr size_t kdx_cmd_size = 128;
constexpr size_t off_tbuf_entries = 180; // u32
constexpr size_t off_out_buf = 184;      // u32
constexpr size_t off_node = 188;         // u32

// Offsets inside the 28-byte UART description. Bytes 0 to 7 were reserved:
// the generic platform states the kind and access width there, the ZynqMP
// board leaves them 0 ("not stated").
constexpr size_t uart_off_kind = 0;      // u8 (Uart_kind)
constexpr size_t uart_off_width = 1;     // u8: access width in bytes (1, 2, 4); 0 not stated
constexpr size_t uart_off_clock = 8;     // u32
constexpr size_t uart_off_baud = 12;     // u32
constexpr size_t uart_off_irq = 16;      // u16
constexpr size_t uart_off_shift = 18;    // u8
constexpr size_t uart_off_access = 19;   // u8
constexpr size_t uart_off_base = 20;     // u64

enum Uart_kind : uint8_t {
  Uart_not_stated = 0,
  Uart_pl011 = 1,
  Uart_sbsa = 2,     // Arm's generic UART: a PL011 subset, 32-bit accesses only
  Uart_ns16550 = 3,
  Uart_cadence = 4,
};

enum Flag : uint32_t {
  F_wait = 0x1,
  F_serial_esc = 0x2,
  F_noserial = 0x4,
  F_noscreen = 0x8,
  F_esc = 0x10,
  F_nokdx = 0x20,
  F_nohlt = 0x80,
  F_apic = 0x100,
  F_loadcnt = 0x200,
  F_watchdog = 0x400,
  F_irq0 = 0x2000,
  F_nosfn = 0x8000,
  F_kdx_never_stop = 0x10000,
  F_kmemsize = 0x20000,
  F_tbuf_entries = 0x40000,
  F_out_buf = 0x80000,
  F_uart_valid = 0x700000,
  F_kdx_cmd = 0x800000,
};

}  // namespace kopts
