// Host stand-ins for the runtime pieces the entry sequence uses on the board
// (runtime.target.cc): the host's C library has its own thread pointer and
// has run the host program's constructors already, so the image's tables are
// empty here.
#include "pkg/bootstrap/server/src/constructors.h"
#include "pkg/bootstrap/server/src/runtime.h"

uint64_t loader_start_counter = 0;

// The host has no generic timer to read; the mark stays 0.
void record_start_counter() {}

void init_thread_pointer() {}

void link_constructor_tables(Constructor_table (&tables)[constructor_table_count]) {
  for (Constructor_table &t : tables) t = Constructor_table{nullptr, nullptr};
}
