// Measured boot: the list of what is measured, in its order.
// Layer: modules [loader_modules].
#include "measured_boot.h"

#include <stdio.h>
#include <string.h>

#include "boot_lists.h"
#include "firmware_hooks.h"
#include "include/boot_image_format.h"
#include "include/le_bytes.h"
#include "option_text.h"
#include "page.h"
#include "phys_memory.h"
#include "support.h"

namespace {

const char *role_of(uint64_t type) {
  switch (type) {
    case boot_image::Mod_kernel: return "kernel";
    case boot_image::Mod_pager0: return "root pager";
    case boot_image::Mod_roottask: return "root task";
    default: return "module";
  }
}

class Measuring_run {
public:
  explicit Measuring_run(Measurer &tpm) : tpm_(tpm) {}

  // Counts an event only after the TPM accepted it: a refusal ends in panic, so the summary never
  // includes a failed measurement.
  void event(unsigned pcr, const void *data, unsigned long size, const char *description) {
    if (!tpm_.extend(pcr, data, size, description))
      panic("fatal: measuring %s into PCR %u failed (status %lx)", description, pcr,
            (unsigned long)tpm_.status());
    ++summary_.events;
    // One bit per PCR, so repeated events in one PCR leave the mask unchanged: PCRs 8 and 9 give
    // 0x100 | 0x200 = 0x300. pcr must stay below 32, the width of the mask.
    summary_.pcrs |= 1u << pcr;
  }
  Measure_summary const &summary() const { return summary_; }

private:
  Measurer &tpm_;
  Measure_summary summary_;
};

}  // namespace

void Tpm_log_module::fill_entry(q9util_q9mod_entry *entry) {
  // Whole pages, so the tail of the last page becomes extra log space, which off_room below takes
  // into account.
  constexpr unsigned long room = page::up(tpm_log::record_size);
  unsigned long at = mem_manager->find_free_ram(room, 0, ~0ull, page::size_exp);
  if (!at) panic("fatal: could not find free RAM for the TPM's event log: %lu bytes\n", room);
  // Entering the block in the regions list keeps later find_free_ram calls from handing out the
  // same memory.
  regions_list.add(Region::start_size(at, room, ".tpmlog", Region::Root, 7, false));
  // The claim is given the last byte, while entry->end is one past it: for room 0x2000 at
  // 0x80000000 these are 0x80001fff and 0x80002000.
  claim_memory(at, at + room - 1, Claim_use::Data);
  record = static_cast<unsigned char *>(phys_view(at, room));
  // Only the header is cleared; the log space behind it keeps whatever the RAM held.
  memset(record, 0, tpm_log::header_size);
  le_write32(record + tpm_log::off_magic, tpm_log::magic);
  le_write32(record + tpm_log::off_version, tpm_log::version);
  le_write32(record + tpm_log::off_format, 2);
  le_write64(record + tpm_log::off_room, room - tpm_log::header_size);
  entry->start = at;
  entry->end = at + room;
}

void add_tpm_log_module(Internal_module_list &list, Tpm_log_module &module) {
  // Walks the links rather than the modules, so an empty list needs no special case: end then
  // still points at list.first.
  Internal_module **end = &list.first;
  while (*end) end = &(*end)->next;
  module.next = nullptr;
  *end = &module;
  ++list.count;
}

void describe_event(char *out, uint64_t type, const char *cmdline, bool of_command_line) {
  const char *name = cmdline ? cmdline : "";
  // Only the first word names the module: a kernel with "abc -x" gives "kernel abc". With no word,
  // the blank before it is dropped too.
  int length = int(word_length(name));
  snprintf(out, measure::description_room, "%s%s%s%.*s", of_command_line ? "command line of " : "",
           role_of(type), length ? " " : "", length, name);
}

Measure_summary measure_boot(Measurer &tpm, const char *loader_cmdline,
                             q9util_q9mod_info const *mbi, unsigned image_modules) {
  Measuring_run run(tpm);
  const char *options = loader_cmdline ? loader_cmdline : "";
  // Missing options still make an event, with zero bytes, so the sequence of events keeps its
  // shape. The terminating NUL is not measured.
  run.event(measure::pcr_command_lines, options, strlen(options), "loader options");
  auto const *entries = static_cast<q9util_q9mod_entry const *>(
      phys_view(mbi->mods_table, uint64_t(mbi->mods_count) * sizeof(q9util_q9mod_entry)));
  char description[measure::description_room];
  // Relies on the image's modules coming first in the block; the second bound guards against a
  // count larger than the table.
  for (unsigned i = 0; i < image_modules && i < mbi->mods_count; ++i) {
    q9util_q9mod_entry const &e = entries[i];
    const char *cmdline = e.cmdline ? phys_string(e.cmdline) : "";
    describe_event(description, e.flags, cmdline, false);
    run.event(measure::pcr_images, phys_view(e.start, e.end - e.start),
              (unsigned long)(e.end - e.start), description);
    describe_event(description, e.flags, cmdline, true);
    run.event(measure::pcr_command_lines, cmdline, strlen(cmdline), description);
  }
  return run.summary();
}

const char *pcr_purpose(unsigned pcr) {
  return pcr == measure::pcr_command_lines ? "command lines"
         : pcr == measure::pcr_images      ? "modules"
                                           : "other";
}

void print_measure_summary(Measure_summary const &summary) {
  printf("  Measured %u events into the TPM:", summary.events);
  const char *separator = " ";
  for (unsigned pcr = 0; pcr < 32; ++pcr) {
    if (!(summary.pcrs & (1u << pcr))) continue;
    printf("%sPCR %u (%s)", separator, pcr, pcr_purpose(pcr));
    // Changes after the first PCR printed, so commas stand only between entries.
    separator = ", ";
  }
  printf("\n");
}
