// Translating the kernel command line into the kernel options record.
// Layer: modules [loader_modules].
#include "kernel_cmdline.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/le_bytes.h"
#include "option_text.h"

namespace {

struct Flag_option {
  const char *text;
  uint32_t bit;
};

struct Number_option {
  const char *text;
  uint32_t bit;
  size_t field;
};

// Options are matched as plain text behind a blank, never as the first word.
const Flag_option flag_options[] = {
  {" -wait", kopts::F_wait},
  {" -serial_esc", kopts::F_serial_esc},
  {" -noserial", kopts::F_noserial},
  {" -noscreen", kopts::F_noscreen},
  {" -esc", kopts::F_esc},
  {" -nokdx", kopts::F_nokdx},
  {" -nohlt", kopts::F_nohlt},
  {" -apic", kopts::F_apic},
  {" -loadcnt", kopts::F_loadcnt},
  {" -watchdog", kopts::F_watchdog},
  {" -irq0", kopts::F_irq0},
  {" -nosfn", kopts::F_nosfn},
  {" -kdx_never_stop", kopts::F_kdx_never_stop},
};

const Number_option number_options[] = {
  {" -kmemsize", kopts::F_kmemsize, kopts::off_kmemsize},
  {" -tbuf_entries", kopts::F_tbuf_entries, kopts::off_tbuf_entries},
  {" -out_buf", kopts::F_out_buf, kopts::off_out_buf},
};

const char kdx_cmd_option[] = " -kdx_cmd";

// Users of older setups still put the serial port options on the kernel's
// line; the loader owns the port now, so it tells them the options do nothing
// there (the kernel would ignore them without a word). Matched anywhere.
const char *const moved_serial_options[] = {"-comport", "-comspeed", "-comirq"};

const char moved_serial_warning[] =
    "WARNING: Command line options -comport, -comspeed and -comirq\n"
    "         have been moved to bootstrap and are shared between\n"
    "         Tarvek and bootstrap now. Please remove them from\n"
    "         your Tarvek command line, they do not have an effect\n"
    "         there.";

void copy_kdx_cmd(unsigned char *field, const char *value, size_t length) {
  size_t n = length < kdx_cmd_max ? length : kdx_cmd_max;
  memcpy(field, value, n);
  field[n] = 0;
}

bool mentions_moved_serial_option(const char *cmdline) {
  for (const char *option : moved_serial_options)
    if (find_text(cmdline, option)) return true;
  return false;
}

}  // namespace

const char *kdx_cmd_value(const char *cmdline, size_t *length) {
  const char *value = text_option_value(cmdline, kdx_cmd_option);
  if (!value) return nullptr;
  size_t n = 0;
  while (value[n] && value[n] != ' ') ++n;
  *length = n;
  return value;
}

void parse_kernel_options(const char *cmdline, Kernel_options *record) {
  // The kernel module may come without a command line.
  if (!cmdline) return;
  unsigned char *raw = record->raw;
  uint32_t flags = le_read32(raw + kopts::off_flags);

  for (Flag_option const &o : flag_options)
    if (find_text(cmdline, o.text)) flags |= o.bit;

  for (Number_option const &o : number_options) {
    const char *value = text_option_value(cmdline, o.text);
    if (!value) continue;
    flags |= o.bit;
    le_write32(raw + o.field, uint32_t(strtol(value, nullptr, 0)));
  }

  size_t kdx_cmd_length;
  if (const char *value = kdx_cmd_value(cmdline, &kdx_cmd_length)) {
    flags |= kopts::F_kdx_cmd;
    copy_kdx_cmd(raw + kopts::off_kdx_cmd, value, kdx_cmd_length);
  }

  le_write32(raw + kopts::off_flags, flags);

  if (mentions_moved_serial_option(cmdline)) printf("%s\n", moved_serial_warning);
}
