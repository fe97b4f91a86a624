// The test firmware's internal interfaces. Everything here runs on one
// processor, with no heap: all state is static.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board.h"
#include "fw_abi.h"

#define SYSREG_READ(reg)                      \
  ({                                          \
    uint64_t v_;                              \
    asm volatile("mrs %0, " #reg : "=r"(v_)); \
    v_;                                       \
  })
#define SYSREG_WRITE(reg, value) \
  asm volatile("msr " #reg ", %0" ::"r"((uint64_t)(value)) : "memory")

// The exception level the firmware (and so the application) runs at: 1 or 2.
unsigned current_el();

// Cadence UART0, polled.
void uart_init();
void uart_putc(char c);     // "\n" goes out as "\r\n"
void uart_put_raw(char c);  // exactly the byte
bool uart_rx_ready();
uint8_t uart_getc();

// Firmware messages go straight to the UART; "\n" becomes "\r\n".
void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprint(const char *fmt, __builtin_va_list ap);
void put_string(const char *s);

// Ends the run: prints the end-of-run line and leaves QEMU with exit_code.
[[noreturn]] void end_run(int exit_code, const char *outcome, const char *detail_fmt = nullptr,
                          ...);
[[noreturn]] void firmware_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void semihosting_exit(int code);

// Characters that went out through ConOut.OutputString.
extern uint64_t conout_chars;

// The run parameters (validated copy, defaults resolved).
extern Fw_params params;

// RAM the firmware serves: [0, ram_top()).
inline uint64_t ram_top() { return params.ram_size < ram_window ? params.ram_size : ram_window; }
inline bool protection_on() { return params.protection == FW_PROTECTION_ON; }
inline bool reset_like_board() { return params.reset == FW_RESET_LIKE_BOARD; }

// Address translation: identity map with the optional repeating RAM. With
// protect, all RAM starts execute-never; mmu_protect then makes each page
// what the memory map says (see memory_map.h).
void mmu_enable(uint64_t ram_size, bool ram_repeats, bool protect);
void mmu_protect(uint64_t start, uint64_t end);
void sync_icache(uint64_t start, uint64_t size);

// The application image: its headers read from the staged file, then loaded.
struct Pe_headers {
  const uint8_t *file;
  uint64_t file_size;
  uint64_t image_base;  // the link-time base
  uint32_t image_size;
  uint32_t header_size;
  uint32_t entry_rva;
  uint32_t section_alignment;
  uint32_t file_alignment;
};
struct Loaded_image {
  uint64_t base;
  uint64_t size;
  uint64_t entry;
};
// Checks that file[0, file_size) is an AArch64 UEFI application whose
// sections lie inside the file and the image; reports and ends the run when
// not. Writes nothing.
Pe_headers pe_read(const uint8_t *file, uint64_t file_size);
// Whether the image can be loaded where its file lies: each section's data
// lies at or below its place in the image, in order.
bool pe_loads_in_place(const Pe_headers &pe);
// Copies the image to load_address (aligned, inside RAM), which is clear of
// the file or, when pe_loads_in_place, where the file lies.
Loaded_image pe_load(const Pe_headers &pe, uint64_t load_address);

// The memory map (memory_map.cc): DDR free but for the loaded image, the
// firmware's areas in the OCM, and what the application claims.
void memory_map_init(const Loaded_image &image);
// Whether addr may be executed under the protection model, and in *run_end
// where that stops being the same (at most limit): loader, boot and runtime
// code are executable; free memory, data and addresses the map does not
// describe are not.
bool executable_run(uint64_t addr, uint64_t limit, uint64_t *run_end);
// A page for the firmware's own use, entered as boot services data: the
// highest free one, so the OCM's before DDR. 0 when none is left.
uint64_t claim_firmware_page();

// UEFI tables handed to the application.
void *build_system_table(const Loaded_image &image, uint32_t acpi, const char *load_options);
void *image_handle();

// Watchdog on the EL1 physical timer, through the GIC.
void watchdog_init();
void watchdog_arm_ms(uint64_t ms);
void watchdog_disarm();
void watchdog_interrupt();

// Exception vectors (start.S) and the C++ side of the exception path.
struct Exception_frame {
  uint64_t x[31];
  uint64_t elr;
  uint64_t spsr;
  uint64_t pad;
};
extern "C" void exception_entry(Exception_frame *frame, uint64_t vector);

// A data abort on the reset page (reset.cc): nullptr when the access was a
// register write that the board takes and execution goes on behind it (the
// frame is advanced); otherwise what makes it a fault. Ends the run when the
// write resets the board.
const char *reset_page_access(Exception_frame &frame, uint64_t esr, uint64_t far);

extern "C" void *memcpy(void *dst, const void *src, size_t n);
extern "C" void *memmove(void *dst, const void *src, size_t n);
extern "C" void *memset(void *dst, int c, size_t n);
extern "C" int memcmp(const void *a, const void *b, size_t n);
uint32_t crc32(const void *data, size_t size);

inline uint32_t mmio_read32(uint64_t addr) { return *reinterpret_cast<volatile uint32_t *>(addr); }
inline void mmio_write32(uint64_t addr, uint32_t v) {
  *reinterpret_cast<volatile uint32_t *>(addr) = v;
}
