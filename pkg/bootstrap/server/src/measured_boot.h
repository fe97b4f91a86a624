// Measured boot: what the loader measures into the TPM, in which order and
// into which PCR, behind a small interface that the firmware's TPM, the
// planner and the tests implement, so that the board and the plan measure
// through the same list.
// Layer: modules [loader_modules].
#pragma once

#include <stdint.h>

#include "include/measured_boot_layout.h"
#include "mbi.h"

// One TPM: each call is one event, whose data's digest is extended into the
// PCR in every active bank and logged with its description.
class Measurer {
public:
  virtual ~Measurer() {}
  // False when the TPM or its firmware refused; status() then says why.
  virtual bool extend(unsigned pcr, const void *data, unsigned long size,
                      const char *description) = 0;
  virtual uint64_t status() const { return 0; }
  // After the last event: the TPM's event log into the record (tpm_log
  // layout), where the TPM keeps one.
  virtual void hand_over_log(unsigned char *record) { (void)record; }
};

// The record the kernel finds the event log in: an internal module
// ("tpmlog"), placed in free RAM when the block is built, before anything
// is measured; its header written, the log still empty.
class Tpm_log_module : public Internal_module {
public:
  Tpm_log_module() { cmdline = tpm_log::module_name; }
  void fill_entry(q9util_q9mod_entry *entry) override;
  unsigned char *record = nullptr;  // once placed
};

// Puts the module at the list's end, behind the platform's own.
void add_tpm_log_module(Internal_module_list &list, Tpm_log_module &module);

// What the loader options ask: "-measure" asks for it where a board does
// not measure by default (the ZynqMP board), "-nomeasure" turns it off (and
// wins over "-measure").
enum class Measuring : unsigned char { by_default, off, asked };
constexpr Measuring measuring_request(bool measure, bool nomeasure) {
  return nomeasure ? Measuring::off : measure ? Measuring::asked : Measuring::by_default;
}
// Whether the boot measures, on a board that does or does not by default.
constexpr bool measuring_wanted(Measuring request, bool board_default) {
  return request == Measuring::asked || (request == Measuring::by_default && board_default);
}

// Which PCRs the boot extended (a bit per PCR) and how many events.
struct Measure_summary {
  unsigned events = 0;
  uint32_t pcrs = 0;
};

// The fixed order: the loader's options (PCR 8), then each module of the
// boot image in the order of the module information block (kernel, root
// pagers and root tasks, the rest; the platform's own modules, which the
// firmware gives, are not measured): its bytes where they now lie (PCR 9),
// then its command line (PCR 8, an empty text where it has none). The
// first refused event stops the boot: a measurement left out would leave
// PCRs that later code could still extend to the promised values.
// image_modules: how many of the block's entries come from the image.
Measure_summary measure_boot(Measurer &tpm, const char *loader_cmdline,
                             q9util_q9mod_info const *mbi, unsigned image_modules);

// "  Measured N events into the TPM: PCR 8 (command lines), PCR 9 (modules)".
void print_measure_summary(Measure_summary const &summary);

// The description of one event, as the log and the plan show it: "loader
// options", "kernel [KERNEL]", "command line of kernel [KERNEL]", ...; at
// most measure::description_room bytes with its zero.
void describe_event(char *out, uint64_t type, const char *cmdline, bool of_command_line);
