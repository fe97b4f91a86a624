/*
 * Finds the TPM event log among the boot modules, checks its record and walks its events. find_log
 * yields the record and the size of its module; report_tpm_log holds the record's own figures
 * against that size before walk_events reads a single event. The bytes are dumped last, and only
 * on request. Without such a module nothing is reported and nothing fails.
 */
#include "tpm_log.h"

#include <stddef.h>
#include <stdint.h>

#include "checks.h"
#include "console.h"
#include "le_bytes.h"
#include "mbi_layout.h"
#include "measured_boot_layout.h"

namespace {

template <class T> const T *at(uint64_t a) { return reinterpret_cast<const T *>(uintptr_t(a)); }

bool same_string(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

bool starts_with(const char *text, const char *word) {
  while (*word && *text == *word) ++text, ++word;
  return *word == 0;
}

// Returns the start of the first module with the log's name, or null. *room, the module's whole
// size, is written only on a match.
const unsigned char *find_log(const unsigned char *mbi, uint64_t *room) {
  unsigned count = le_read32(mbi + mbi::off_mods_count);
  for (unsigned i = 0; i < count && i < mbi::max_mods; ++i) {
    const unsigned char *e = mbi + mbi::header_size + i * mbi::entry_size;
    uint64_t cmdline = le_read64(e + mbi::e_cmdline);
    // An address of 0 means the module has no command line, so it is not followed.
    if (cmdline && same_string(at<char>(cmdline), tpm_log::module_name)) {
      *room = le_read64(e + mbi::e_end) - le_read64(e + mbi::e_start);
      return at<unsigned char>(le_read64(e + mbi::e_start));
    }
  }
  return nullptr;
}

// Events of the log: the first in the SHA-1 layout, the rest crypto-agile;
// the walk must land on the log's end.
void walk_events(const unsigned char *log, size_t size) {
  // A size of 0 means the first event could not be measured; the count then stays 0 and the check
  // below fails.
  size_t at_byte = measure::event1_size(log, size);
  unsigned events = at_byte ? 1 : 0;
  while (at_byte && at_byte < size) {
    size_t n = measure::event2_size(log + at_byte, size - at_byte);
    // Stopping here leaves at_byte short of size, so an unreadable event shows up as a failed
    // check instead of an endless loop.
    if (!n) break;
    at_byte += n;
    ++events;
  }
  say("standin:   tpm log: %u events, the walk ends at %lu of %lu bytes\n", events, (unsigned long)at_byte,
      (unsigned long)size);
  expect(events > 0 && at_byte == size, "the TPM log's events end at its size");
}

}  // namespace

void report_tpm_log(const unsigned char *mbi) {
  uint64_t room = 0;
  const unsigned char *r = find_log(mbi, &room);
  if (!r) return;
  uint64_t size = le_read64(r + tpm_log::off_size);
  uint32_t flags = le_read32(r + tpm_log::off_flags);
  say("standin: tpm event log at %016lx: magic %08x version %u flags %x format %u, %lu of %lu "
      "bytes, final events noted %u, appended %u\n",
      (unsigned long)uintptr_t(r), le_read32(r + tpm_log::off_magic),
      le_read32(r + tpm_log::off_version), flags, le_read32(r + tpm_log::off_format),
      (unsigned long)size, (unsigned long)le_read64(r + tpm_log::off_room),
      le_read32(r + tpm_log::off_final_noted), le_read32(r + tpm_log::off_final_appended));
  expect(le_read32(r + tpm_log::off_magic) == tpm_log::magic, "TPM log record magic");
  expect(le_read64(r + tpm_log::off_room) + tpm_log::header_size == room,
         "the TPM log's room is its module's size less the header");
  // Keeps the walk and the dump within the room the record states; a larger size ends the report
  // here.
  if (!(flags & tpm_log::F_log) || size > le_read64(r + tpm_log::off_room)) return;
  walk_events(r + tpm_log::off_log, size_t(size));
  const char *dump = find_word("dump=");
  if (dump && starts_with(dump, tpm_log::module_name))
    say_bytes("tpm log", r + tpm_log::off_log, uint32_t(size));
}
