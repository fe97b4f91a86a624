// The static constructors as the link lays them out: three tables of routine
// pointers, run in order before anything else of the program.
// Layer: boot driver [loader_core].
#pragma once

#include <stddef.h>

using Constructor = void (*)();

struct Constructor_table {
  Constructor const *first;
  Constructor const *last;  // one past the last entry
};

constexpr size_t constructor_table_count = 3;

// Calls every entry of each table, tables in order, skipping null entries.
void run_constructor_tables(const Constructor_table *tables, size_t count);

// The image's own tables (.preinit_array, .init_array, .ctors), from the link.
void link_constructor_tables(Constructor_table (&tables)[constructor_table_count]);
