// The option parsers on an arbitrary command line: the loader's options
// (find_option, the number readers, parse_mem_size, the loader's own reading
// of its options with ram_limit, add_mem_options with the RAM list print-out) and the kernel's (parse_kernel_options into a kernel
// options record, fill_utest_opts into a kernel info page with
// placeholders). Records and page are allocations of their exact size.
//
// Input: the command line; a NUL byte ends it early, as it would the loader.
#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "pkg/bootstrap/server/src/include/kernel_options_layout.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/kernel_cmdline.h"
#include "pkg/bootstrap/server/src/kip_discovery.h"
#include "pkg/bootstrap/server/src/loader_options.h"
#include "pkg/bootstrap/server/src/option_text.h"

namespace {

const char *const loader_options[] = {"-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr",
                                      "-presetmem=", "-utest_opts="};

void read_all_options(const char *cmdline) {
  for (const char *option : loader_options) {
    const char *p = find_option(cmdline, option);
    if (!p) continue;
    size_t len = strlen(option);
    unsigned long long v = 0;
    const char *end = nullptr;
    read_number(p + len, &end);
    read_decimal(p + len, &end);
    read_option_number(p, len, &v);
    parse_mem_size(p + len, &v, &end);
  }
  // As the boot driver sets the lists up from the options it read.
  const Loader_options options = read_loader_options(cmdline);
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", options.ram_limit);
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
  add_mem_options(options, 48);
  print_ram_list(true);
}

// A kernel info page whose strings hold two placeholders of different room.
q9_kernel_info_t *placeholder_kip() {
  auto *kip = static_cast<q9_kernel_info_t *>(calloc(1, kip::page));
  kip->raw[kip::off_strings_offset] = 0x30;
  static const char strings[] = "Q9 fuzz kernel\0utest_opts=XXXXXX\0arm:hyp\0utest_opts=XX\0";
  memcpy(reinterpret_cast<char *>(kip) + 0x300, strings, sizeof strings);
  return kip;
}

Kernel_options *options_record() {
  auto *rec = static_cast<Kernel_options *>(calloc(1, sizeof(Kernel_options)));
  le_write32(rec->raw + kopts::off_magic, kopts::magic);
  le_write32(rec->raw + kopts::off_version, kopts::version);
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::init_once();
  char *cmdline = static_cast<char *>(malloc(size + 1));
  memcpy(cmdline, data, size);
  cmdline[size] = 0;
  q9_kernel_info_t *kip = placeholder_kip();
  Kernel_options *rec = options_record();

  fuzz::run_loader([&] { read_all_options(cmdline); });
  fuzz::run_loader([&] {
    parse_kernel_options(cmdline, rec);
    fill_utest_opts(cmdline, kip);
  });

  free(rec);
  free(kip);
  free(cmdline);
  return 0;
}
