// Running the static constructors before anything else of the program.
// Layer: boot driver [loader_core].
#include "constructors.h"

void run_constructor_tables(const Constructor_table *tables, size_t count) {
  for (size_t t = 0; t < count; ++t)
    for (Constructor const *c = tables[t].first; c < tables[t].last; ++c)
      if (*c) (*c)();
}
