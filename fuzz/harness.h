// The environment every fuzz target runs the loader's readers in: the host
// library's null console, the host stop handler, which unwinds every fatal
// path back into the fuzz entry at the reset, and simulated RAM
// (harness_layout.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkg/bootstrap/server/src/ARCH-arm64/platform.h"
#include "pkg/bootstrap/server/src/boot_modules.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "harness_layout.h"
#include "host/stop.h"

namespace fuzz {

// Thrown at the reset: the end of every fatal path.
using Rebooted = host::Stopped;

// Sets up the console, the platform and the RAM mapping once per process.
void init_once();

// Fresh region lists for one input: the RAM list with the two RAM parts,
// the regions list empty, the module sorter empty.
void reset_lists();

// Runs one reader; a fatal path of the loader (panic, failed assertion,
// exit) ends here and counts as handled input. Returns false when the run
// ended in the reboot prompt.
template <typename F>
bool run_loader(F &&reader);

// Bytes the loader printed since the process started (dropped, only counted).
unsigned long long console_bytes();

// ASan bookkeeping of the simulated RAM: poison makes every access to the
// range a finding, allow lifts that again.
void poison(uint64_t begin, uint64_t end_exclusive);
void allow(uint64_t begin, uint64_t end_exclusive);
// Every byte of simulated RAM becomes off limits except the regions of the
// regions list that pass the filter.
void allow_only_regions(bool (*filter)(Region const &));

void enter_loader();
void leave_loader();

template <typename F>
bool run_loader(F &&reader) {
  enter_loader();
  bool returned = true;
  try {
    reader();
  } catch (const Rebooted &) {
    returned = false;
  }
  leave_loader();
  return returned;
}

}  // namespace fuzz
