// The test firmware's internal interfaces. Everything here runs on one
// processor, with no heap: all state is static.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fw_abi.h"

#define SYSREG_READ(reg)                                        \
    ({                                                          \
        uint64_t v_;                                            \
        asm volatile("mrs %0, " #reg : "=r"(v_));               \
        v_;                                                     \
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
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the run: prints the end-of-run line and leaves QEMU with exit_code.
[[noreturn]] void end_run(int exit_code, const char* outcome, const char* detail_fmt = nullptr,
                          ...);
[[noreturn]] void firmware_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Characters that went out through ConOut.OutputString.
extern uint64_t conout_chars;

// The run parameters (validated copy).
extern Fw_params params;

// Address translation: identity map with the optional repeating RAM.
void mmu_enable(uint64_t ram_size, bool ram_repeats);

// The loaded application image.
struct Loaded_image {
    uint64_t base;
    uint64_t size;
    uint64_t entry;
};
// Loads the PE image at file[0, file_size) to load_address; reports and ends
// the run when the image is not an AArch64 UEFI application.
Loaded_image pe_load(const uint8_t* file, uint64_t file_size, uint64_t load_address);
void sync_icache(uint64_t start, uint64_t size);

// UEFI tables handed to the application.
void* build_system_table(const Loaded_image& image, uint32_t acpi, const char* load_options);
void* image_handle();

// Watchdog on the EL1 physical timer, through the GIC.
void watchdog_init();
void watchdog_arm_ms(uint64_t ms);
void watchdog_disarm();

// Exception vectors (start.S) and the C++ side of the exception path.
struct Exception_frame {
    uint64_t x[31];
    uint64_t elr;
    uint64_t spsr;
    uint64_t pad;
};
extern "C" void exception_entry(Exception_frame* frame, uint64_t vector);

extern "C" void* memcpy(void* dst, const void* src, size_t n);
extern "C" void* memset(void* dst, int c, size_t n);
extern "C" int memcmp(const void* a, const void* b, size_t n);
uint32_t crc32(const void* data, size_t size);
[[noreturn]] void semihosting_exit(int code);

inline uint32_t mmio_read32(uint64_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
inline void mmio_write32(uint64_t addr, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(addr) = v; }
