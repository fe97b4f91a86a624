// The loader's own command-line options, read once at start into one value
// that the boot driver consults at each stage; "-mem=" regions and the RAM
// print-out.
// Layer: modules [loader_modules].
#pragma once

#include <stddef.h>

#include "option_text.h"
#include "support.h"

// One "-mem=<size>@<start>" occurrence as the reader found it. Only Accepted
// ones describe RAM; the malformed ones the loader ignores without a word,
// the bogus ones it refuses at the memory stage.
struct Mem_option {
  enum Reading : unsigned char {
    Accepted,
    Size_unreadable,   // the size reads as all ones, or its suffix pushes it past 64 bits
    Size_zero,
    No_at,             // the size is not followed directly by "@"
    Start_unreadable,  // the same for the start
    Wraps,             // start + size runs past the end of the address space (bogus)
  };
  Reading reading = Accepted;
  unsigned long long size = 0, start = 0;
  // Offsets into the line, for a tool that names the occurrence: its first
  // character and the first character the reader left unread behind it.
  size_t at = 0, stop = 0;

  bool ignored() const { return reading != Accepted && reading != Wraps; }
  unsigned long long last() const { return start + (size - 1); }
};

// The "-mem=" occurrences of a line, in order, read one at a time: the line
// is walked again wherever they are needed, so there is no limit to their
// number. The line must outlive the walk.
class Mem_option_walk {
public:
  explicit Mem_option_walk(const char *line);
  // The next occurrence; false behind the last.
  bool next(Mem_option *m);

private:
  const char *line_;
  const char *pos_;
};

struct Loader_options {
  bool noserial = false;       // "-noserial": no console, and the kernel is told
  bool wait = false;           // "-wait": a key press before the banner
  unsigned long long ram_limit = ~0ull;  // "-maxmem=" in bytes; all ones: none
  bool modaddr_given = false;  // "-modaddr" with a value (checked where it is used)
  unsigned long long modaddr = 0;
  bool preset = false;         // "-presetmem=": fill free RAM before the kernel starts
  q9_uint8_t preset_value = 0;
  bool verify = false;         // "-verify": each module's MD5 checked before the moves
  bool keep_boot_services = false;  // "-keepbootservices": the kernel starts with the firmware's
                                    // boot services (generic platform)
  bool measure = false;        // "-measure": measured boot where a board does not do it by default
  bool nomeasure = false;      // "-nomeasure": nothing measured (wins over "-measure")
  // The line the options were read from (never null), which stays in the
  // loaded image: its "-mem=" occurrences are walked from it (Mem_option_walk).
  const char *line = "";
  // Where the numbers of "-maxmem=" and "-modaddr" were read, as offsets
  // into the line: [begin, end) is the text the reader took (begin 0: none).
  struct Number_text {
    size_t begin = 0, end = 0;
  } maxmem_text, modaddr_text;
};

// A null line reads as an empty one. The options refer to the line (line),
// which must outlive them.
Loader_options read_loader_options(const char *cmdline);

// "-maxmem=<MB>" in bytes, all ones without it. Megabytes beyond what 64
// bits of bytes can hold mean no limit, rather than a product that wraps to
// a small limit and drops all RAM.
unsigned long long ram_limit(const char *cmdline);

// The highest address a "-mem=" range may reach on a processor with this
// many physical address bits.
constexpr unsigned long long physical_address_end(unsigned pa_bits) {
  return pa_bits >= 64 ? ~0ull : (1ull << pa_bits) - 1;
}

// Adds each accepted "-mem=" region to the RAM list; true when one was
// accepted, even when the list then shortened or dropped it. A range that
// wraps is refused with a panic that names it, at its turn; so is one that
// would enter the list above the processor's physical address range
// (pa_bits) once the list's size limit has shortened it; one the limit
// drops is dropped with the list's message.
bool add_mem_options(Loader_options const &options, unsigned pa_bits);

void print_ram_list(bool with_total);
