// Measured boot: the PCRs the loader extends, the event type it logs and the
// TPM's digest algorithms, as the loader, the planner, the runner and the
// tests name them. The event log the kernel is handed is laid out below.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace measure {

// Of the PCRs the PC Client firmware profile leaves to the OS loader and the
// OS (8 to 15): the text that steers the boot apart from the bytes it runs,
// so that a policy may bind to the code while command lines change, or the
// other way round.
constexpr unsigned pcr_command_lines = 8;  // the loader's options, each module's command line
constexpr unsigned pcr_images = 9;         // the kernel, root pager, root task, every module
constexpr unsigned first_os_pcr = 8;
constexpr unsigned last_os_pcr = 15;

// EV_IPL: an event of the OS loader (TCG PC Client firmware profile).
constexpr uint32_t ev_ipl = 0xd;
// Longest description of one event, its terminating zero included.
constexpr size_t description_room = 96;

// TPM_ALG_ID of the digest algorithms (TPM 2.0 library, part 2), and the
// bits of the firmware's active-bank bitmap (EFI_TCG2_BOOT_HASH_ALG_*).
constexpr uint16_t alg_sha1 = 0x0004;
constexpr uint16_t alg_sha256 = 0x000b;
constexpr uint16_t alg_sha384 = 0x000c;
constexpr uint16_t alg_sha512 = 0x000d;
constexpr uint32_t bank_sha1 = 0x1;
constexpr uint32_t bank_sha256 = 0x2;
constexpr uint32_t bank_sha384 = 0x4;
constexpr uint32_t bank_sha512 = 0x8;

}  // namespace measure
