// Measured boot: the PCRs the loader extends, the event type it logs and the
// TPM's digest algorithms, as the loader, the planner, the runner and the
// tests name them. The event log the kernel is handed is laid out below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "le_bytes.h"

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

// The digest size of a TPM_ALG_ID the logs carry; 0 for one unknown here.
constexpr size_t digest_size(uint16_t alg) {
  return alg == alg_sha1 ? 20 : alg == alg_sha256 ? 32 : alg == alg_sha384 ? 48
       : alg == alg_sha512 ? 64 : alg == 0x0012 /* SM3_256 */ ? 32 : 0;
}

// The firmware's event log in the crypto-agile format (EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
// TCG PC Client firmware profile): a first event in the SHA-1 layout
// (TCG_PCR_EVENT: u32 PCR, u32 type, 20-byte digest, u32 size, data; the
// event that names the banks and their digest sizes), then TCG_PCR_EVENT2 records:
// u32 PCR, u32 type, u32 digest count, per digest u16 TPM_ALG_ID and its
// bytes, u32 size, data. The final events table (after ExitBootServices the
// firmware's log goes on there) is u64 version, u64 event count, then
// TCG_PCR_EVENT2 records.
constexpr size_t event1_header_size = 32;
constexpr size_t final_table_header_size = 16;

// Bytes of the first event at p, 0 when it does not lie within avail bytes.
inline size_t event1_size(const uint8_t *p, size_t avail) {
  if (avail < event1_header_size) return 0;
  uint32_t data = le_read32(p + 28);
  return data > avail - event1_header_size ? 0 : event1_header_size + data;
}

// Bytes of the TCG_PCR_EVENT2 at p, 0 when it does not lie within avail
// bytes or carries a digest of an unknown algorithm.
inline size_t event2_size(const uint8_t *p, size_t avail) {
  if (avail < 12) return 0;
  uint32_t count = le_read32(p + 8);
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (avail - at < 2) return 0;
    size_t size = digest_size(le_read16(p + at));
    if (!size || avail - at - 2 < size) return 0;
    at += 2 + size;
  }
  if (avail - at < 4) return 0;
  uint32_t data = le_read32(p + at);
  at += 4;
  return data > avail - at ? 0 : at + data;
}

}  // namespace measure

// The event log the kernel is handed: an internal module of the module
// information block whose command line is "tpmlog", in a region ".tpmlog"
// the loader reserves before it measures. Little-endian, offsets from the
// record's start; the log behind the header is the firmware's, as
// GetEventLog gave it, then the final events table's events the firmware
// logged after that call (ExitBootServices' own among them).
namespace tpm_log {

constexpr char module_name[] = "tpmlog";
constexpr uint32_t magic = 0x4c543951;  // "Q9TL"
constexpr uint32_t version = 1;

constexpr size_t off_magic = 0;           // u32
constexpr size_t off_version = 4;         // u32
constexpr size_t off_flags = 8;           // u32 (Flag)
constexpr size_t off_format = 12;         // u32: 2, the crypto-agile log
constexpr size_t off_size = 16;           // u64: bytes of the log behind the header
constexpr size_t off_room = 24;           // u64: bytes reserved for it
constexpr size_t off_final_noted = 32;    // u32: the final table's events when the log was taken
constexpr size_t off_final_appended = 36; // u32: its events appended after the exit
constexpr size_t header_size = 64;
constexpr size_t off_log = header_size;
// The record's bytes: the header and the room. edk2 and U-Boot log some 7 KiB on
// QEMU's virt board; a log that does not fit is cut behind its last whole
// event (F_cut).
constexpr size_t record_size = 256 * 1024;

enum Flag : uint32_t {
  F_log = 0x1,        // the firmware's log is copied in
  F_truncated = 0x2,  // the firmware said its own log was truncated (EventLogTruncated)
  F_cut = 0x4,        // the room was too small: events are missing at the end
  F_final = 0x8,      // the final table's later events are appended (after the exit)
};

}  // namespace tpm_log
