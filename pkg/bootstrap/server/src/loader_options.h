// The loader's own command-line options, read once at start into one value
// that the boot driver consults at each stage; "-mem=" regions and the RAM
// print-out.
// Layer: modules [loader_modules].
#pragma once

#include "option_text.h"
#include "support.h"

struct Loader_options {
  const char *cmdline = "";    // the whole line; "-mem=" is walked at the memory stage
  bool noserial = false;       // "-noserial": no console, and the kernel is told
  bool wait = false;           // "-wait": a key press before the banner
  unsigned long long ram_limit = ~0ull;  // "-maxmem=" in bytes; all ones: none
  bool modaddr_given = false;  // "-modaddr" with a value (checked where it is used)
  unsigned long long modaddr = 0;
  bool preset = false;         // "-presetmem=": fill free RAM before the kernel starts
  q9_uint8_t preset_value = 0;
  bool verify = false;         // "-verify": each module's MD5 checked before the moves
};

Loader_options read_loader_options(const char *cmdline);

// "-maxmem=<MB>" in bytes, all ones without it. Megabytes beyond what 64
// bits of bytes can hold mean no limit, rather than a product that wraps to
// a small limit and drops all RAM.
unsigned long long ram_limit(const char *cmdline);

// Adds each accepted "-mem=<size>@<start>" region to the RAM list; true when
// one was accepted, even when the list then shortened or dropped it.
bool add_mem_options(const char *cmdline);

void print_ram_list(bool with_total);
