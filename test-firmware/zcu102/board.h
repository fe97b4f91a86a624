// The emulated ZCU102 as the firmware sees it: where RAM, the reset
// registers and the on-chip memory are.
#pragma once

#include <stdint.h>

#include "fw_abi.h"

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t page_size = 4 * KiB;

// DDR starts at 0; the firmware serves the part below the peripheral space.
constexpr uint64_t ram_window = 2 * GiB;

// The reset registers of the board's register map. An independent copy of
// the loader's (plat-zynqmp/platform_zynqmp.h), so that the firmware checks
// what the loader writes rather than agreeing with it.
constexpr uint64_t reset_page = 0xF8000000;
constexpr uint64_t reset_unlock_register = 0xF8000008;
constexpr uint32_t reset_unlock_value = 0xDF0D;
constexpr uint64_t reset_control_register = 0xF8000200;
constexpr uint32_t reset_control_value = 1;

constexpr uint64_t ocm_start = FW_OCM_BASE;
constexpr uint64_t ocm_end = 1ull << 32;

constexpr uint64_t page_down(uint64_t a) { return a & ~(page_size - 1); }
constexpr uint64_t page_up(uint64_t a) { return page_down(a + page_size - 1); }
