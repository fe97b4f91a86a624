// One module as the readers and the provider hand it around.
// Layer: format readers [loader_formats].
#pragma once

// [start, end): end is one past the module's last byte.
struct Module_desc {
  unsigned long start;
  unsigned long end;
  const char *name;
  const char *attrs;  // first record behind the "ATTR" tag, or null
};
