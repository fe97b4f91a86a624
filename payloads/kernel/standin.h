// What the stand-in kernel carries for the loader, and where it keeps it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef STANDIN_NODES
#define STANDIN_NODES 1
#endif
// The platform name the loader is to write into the KIP.
#ifndef STANDIN_PLATFORM_NAME
#define STANDIN_PLATFORM_NAME "zynqmp"
#endif
// 1: the console, RAM and firmware description come from what the loader
// hands over (the generic platform), not from the build.
#ifndef STANDIN_MACHINE_FROM_LOADER
#define STANDIN_MACHINE_FROM_LOADER 0
#endif

// The kernel's own choices inside its KIP page (the format fixes only that
// the loader follows kip_strings_offset and mem_desc_offset).
namespace standin {

constexpr unsigned nodes = STANDIN_NODES;
constexpr size_t strings_at = 0x300;          // 16-byte aligned, behind the fixed part
constexpr size_t strings_end = 0x400;
constexpr size_t mem_desc_at = 0x400;
constexpr unsigned mem_desc_slots = 64;
constexpr unsigned placeholder_room = 32;      // characters behind "utest_opts="
constexpr char placeholder_fill = '_';
constexpr char version_string[] = "Q9 stand-in kernel (test equipment)";
constexpr char report_feature[] = "standin:report";

// Exit codes through semihosting: the verdict of the report.
constexpr int exit_pass = 0;
constexpr int exit_fail = 1;  // the test firmware leaves codes below 10 to payloads

}  // namespace standin

// Bounds of the KIP pages (one per node, page-aligned) and of the kernel
// options records (one per node, 192 bytes each), from the linker script.
extern "C" unsigned char __kip_start[], __kip_end[];
extern "C" unsigned char __koptions_start[], __koptions_end[];
