// The boot driver: every stage of the boot, in its fixed order, from the
// loader options to the kernel start.
#include "startup.h"

#include <stdio.h>
#include <string.h>

#include "ARCH-arm64/cpu.h"
#include "ARCH-arm64/platform.h"
#include "boot_modules.h"
#include "elf_loader.h"
#include "include/kernel_options_layout.h"
#include "include/le_bytes.h"
#include "loader_region.h"
#include "init_kip.h"
#include "kernel_cmdline.h"
#include "kernel_info.h"
#include "kip_discovery.h"
#include "loader_options.h"
#include "option_text.h"
#include "page.h"
#include "preset.h"
#include "boot_lists.h"
#include "support.h"

// The build line's parts come from the build (generated header); a build
// without it, such as the host tree, shows placeholders.
#if __has_include("build_info.h")
#include "build_info.h"
#endif
#ifndef Q9_BUILD_NUMBER
#define Q9_BUILD_NUMBER "0"
#endif
#ifndef Q9_BUILD_DATE
#define Q9_BUILD_DATE "(date unknown)"
#endif

unsigned long long mod_addr = boot_image::default_mod_addr;

namespace {


// Root pager and root task offsets are kept per node from their reservation
// to their loading, on the stack.
constexpr unsigned max_nodes = Platform_arm::max_nodes;

const char *const no_text = "";

void wait_for_key() {
  printf("\nQ9 Bootstrapper is waiting for key input to continue...\n");
  if (console_getchar() == -1)
    printf("   ...no key input available.\n");
  else
    printf("    ...going on.\n");
}

void print_banner() {
  printf("\nQ9 Bootstrapper\n");
  printf("  Build: #%s %s, %s\n", Q9_BUILD_NUMBER, Q9_BUILD_DATE, __VERSION__);
}

void set_up_region_lists(Loader_options const &options) {
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", options.ram_limit);
}

// "-modaddr" replaces the default; all ones is refused here, at the stage
// that uses it. Rounded up to a page.
void set_module_address(Loader_options const &options) {
  if (options.modaddr_given) {
    if (options.modaddr == ~0ull)
      panic("Bogus '-modaddr 0x%lx' parameter\n", (unsigned long)options.modaddr);
    mod_addr = options.modaddr;
  }
  mod_addr = page::up(mod_addr);
}

// The kernel options record of a node gets the loader's part: the kernel
// command line's options, the board's UART and the loader's own flags.
void complete_kernel_options(Kernel_options *options, const char *kernel_cmdline,
                             Platform_arm &plat, uint32_t loader_flags) {
  parse_kernel_options(kernel_cmdline, options);
  plat.kernel_uart(options->raw + kopts::off_uart);
  unsigned char *flags = options->raw + kopts::off_flags;
  le_write32(flags, le_read32(flags) | plat.kernel_uart_flags() | loader_flags);
}

const char *kernel_command_line(q9util_q9mod_info const *mbi) {
  auto const *entries = reinterpret_cast<q9util_q9mod_entry const *>(mbi->mods_table);
  const char *cmdline = reinterpret_cast<const char *>(entries[0].cmdline);
  return cmdline ? cmdline : no_text;
}

// A jump outside the kernel's code would run into nothing: stopped here,
// with the segments it could have meant.
[[noreturn]] void stop_at_kernel_entry(Module_desc const &kernel, unsigned long long entry,
                                       unsigned long long offset) {
  print_executable_segments(kernel, offset);
  panic("Kernel entry %lx lies outside the kernel's executable segments", (unsigned long)entry);
}

// The root pager and root task are started by the kernel: an entry outside
// their code is reported, and the boot goes on.
unsigned long long load_task(Module_desc const &mod, const char *label, const char *what,
                             unsigned long long offset) {
  bool entry_in_code;
  unsigned long long entry = load_binary(mod, label, offset, &entry_in_code);
  if (!entry_in_code)
    printf("  WARNING: %s entry %08lx lies outside its executable segments -- setup might not "
           "boot!\n",
           what, (unsigned long)entry);
  return entry;
}

}  // namespace

void startup(const char *cmdline) {
  // Options and banner.
  if (!cmdline) cmdline = no_text;
  const Loader_options options = read_loader_options(cmdline);
  if (options.noserial) set_console_device(nullptr);
  const uint32_t loader_flags = options.noserial ? uint32_t(kopts::F_noserial) : 0u;
  Platform_arm *plat = current_platform;
  if (!plat) {
    printf("No platform found, hangup.\n");
    for (;;) {
    }
  }
  if (options.wait) wait_for_key();
  print_banner();
  Internal_module_list internal_modules;
  plat->add_internal_modules(internal_modules);

  // Memory.
  set_up_region_lists(options);
  if (!add_mem_options(options, physical_address_bits())) plat->setup_ram();
  print_ram_list(true);
  plat->after_ram_setup();
  // Taken once: the same range goes out again at the end, and by then
  // presetting may have filled the image headers that locate it.
  const Region loader_image = bootstrap_region(*plat);
  regions_list.add(loader_image);
  plat->reserve_cpu_boot_area();
  plat->boot_modules()->reserve();
  set_module_address(options);
  if (options.verify) verify_module_digests();

  // Placing the images.
  Boot_modules_image_mode *mods = plat->boot_modules();
  int kernel_index = mods->find_module(boot_image::Mod_kernel, 0);
  unsigned first_node = plat->first_node_number();
  unsigned node_count = plat->node_count();
  ASSERT(node_count <= max_nodes);
  if (kernel_index < 0) panic("No kernel module available");
  unsigned long long kernel_offset =
      reserve_binary(mods->module(unsigned(kernel_index), true), Region::Kern, kernel_align);
  unsigned long long pager0_offset[max_nodes] = {};
  unsigned long long roottask_offset[max_nodes] = {};
  for (unsigned i = 0; i < node_count; ++i) {
    unsigned node = first_node + i;
    int index = mods->find_module(boot_image::Mod_pager0, node);
    if (index >= 0) pager0_offset[i] = reserve_binary(mods->module(unsigned(index), true), Region::Pager0, 0);
    index = mods->find_module(boot_image::Mod_roottask, node);
    if (index >= 0) roottask_offset[i] = reserve_binary(mods->module(unsigned(index), true), Region::Root, 0);
  }

  // Module information.
  q9util_q9mod_info *mbi = plat->boot_modules()->construct_mbi(mod_addr, internal_modules);
  static_assert(mbi::max_mods == 128, "the assertion below states the limit in its text");
  ASSERT(mbi->mods_count <= 128);
  ASSERT(plat->current_node() == first_node);
  const char *kernel_cmdline = kernel_command_line(mbi);
  regions_list.optimize();

  // Kernel and nodes.
  boot_info_t boot_info = {};
  Module_desc kernel = mods->module(unsigned(kernel_index), true);
  bool entry_in_code;
  boot_info.kernel_entry = load_binary(kernel, "[KERNEL]", kernel_offset, &entry_in_code);
  if (!entry_in_code) stop_at_kernel_entry(kernel, boot_info.kernel_entry, kernel_offset);
  q9_kernel_info_t *first_kip = find_kip(mods->module(unsigned(kernel_index), true), kernel_offset, first_node);
  if (!first_kip) panic("No KIP found!");
  for (unsigned i = 0; i < node_count; ++i) {
    unsigned node = first_node + i;
    kernel = mods->module(unsigned(kernel_index), true);
    q9_kernel_info_t *kip = i == 0 ? first_kip : find_kip(kernel, kernel_offset, node);
    if (!kip) continue;
    if (kip != first_kip) copy_feature_strings(first_kip, kip);
    plat->setup_kernel_config(kip);
    boot_info.pager0_entry = 0;
    boot_info.roottask_entry = 0;
    int index = mods->find_module(boot_image::Mod_pager0, node);
    if (index < 0)
      printf("  WARNING: No pager0 module for node %d -- setup might not boot!\n", int(node));
    else
      boot_info.pager0_entry =
          load_task(mods->module(unsigned(index), true), "[PAGER0]", "root pager", pager0_offset[i]);
    index = mods->find_module(boot_image::Mod_roottask, node);
    if (index < 0)
      printf("  WARNING: No roottask module for node %d -- setup might not boot!\n", int(node));
    else
      boot_info.roottask_entry = load_task(mods->module(unsigned(index), true), "[ROOTTASK]",
                                           "root task", roottask_offset[i]);
    plat->finish_kernel_config(kip);
    Kernel_options *kopts_record =
        find_kernel_options(mods->module(unsigned(kernel_index), true), kernel_offset, node, kip);
    complete_kernel_options(kopts_record, kernel_cmdline, *plat, loader_flags);
    fill_utest_opts(kernel_cmdline, kip);
    init_kip(kip, &boot_info, mbi, &ram_list, &regions_list);
    plat->fill_kernel_options(kopts_record);
  }

  // Start.
  if (options.preset) preset_free_ram(options.preset_value, mbi);
  regions_list.sub(loader_image);
  regions_list.optimize();
  regions_list.dump();
  printf("  Starting kernel ");
  print_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", (unsigned long)boot_info.kernel_entry);
  plat->start_kernel(boot_info.kernel_entry);
  for (;;) {  // start_kernel does not return; a virtual call does not tell the compiler
  }
}
