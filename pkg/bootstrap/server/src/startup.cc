// The boot driver: every stage of the boot, in its fixed order, from the
// loader options to the kernel start.
// Layer: boot driver [loader_core].
#include "startup.h"

#include <stdio.h>
#include <string.h>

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
#include "measured_boot.h"
#include "option_text.h"
#include "page.h"
#include "phys_memory.h"
#include "preset.h"
#include "boot_lists.h"
#include "cpu.h"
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
  auto const *entries = phys_object<q9util_q9mod_entry const>(mbi->mods_table);
  return entries[0].cmdline ? phys_string(entries[0].cmdline) : no_text;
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

// The places of the three images, from their reservation (stages 19 to 22)
// to their loading (stages 28 and 30).
struct Image_places {
  Boot_modules_image_mode *mods;
  int kernel_index;
  unsigned first_node;
  unsigned node_count;
  unsigned long long kernel_offset;
  unsigned long long pager0_offset[max_nodes];
  unsigned long long roottask_offset[max_nodes];

  Module_desc kernel() const { return mods->module(unsigned(kernel_index), true); }
};

// What the per-node stage needs besides the places: built by stages 23 to 29.
struct Node_setup {
  Platform_arm &plat;
  Image_places const &places;
  q9util_q9mod_info *mbi;
  const char *kernel_cmdline;
  uint32_t loader_flags;
  q9_kernel_info_t *first_kip;
  boot_info_t boot_info;
  // Per node: its KIP (null when it has none) and the descriptors written there.
  q9_kernel_info_t *kips[max_nodes];
  unsigned descriptors[max_nodes];
};

// Stages 1 and 2: the options, read once; "-noserial" silences the console.
Loader_options read_options(const char *cmdline) {
  if (!cmdline) cmdline = no_text;
  const Loader_options options = read_loader_options(cmdline);
  if (options.noserial) set_console_device(nullptr);
  return options;
}

// Stages 4 and 5; with "-verify" the boot data is checked behind the
// banner, before any stage reads the records.
void greet(Loader_options const &options) {
  if (options.wait) wait_for_key();
  print_banner();
  if (options.verify) verify_boot_data();
}

// Stages 7 to 18: the two lists, RAM, the loader image and the modules in
// the regions list, the module address and presetting. Returns the loader
// image's region, which stage 32 takes out again.
Region set_up_memory(Platform_arm &plat, Loader_options const &options) {
  set_up_region_lists(options);
  if (!add_mem_options(options, physical_address_bits())) plat.setup_ram();
  print_ram_list(true);
  plat.after_ram_setup();
  // Taken once: the same range goes out again at the end, and by then
  // presetting may have filled the image headers that locate it.
  const Region loader_image = bootstrap_region(plat);
  regions_list.add(loader_image);
  plat.reserve_cpu_boot_area();
  plat.boot_modules()->reserve();
  set_module_address(options);
  if (options.verify) verify_module_digests();
  return loader_image;
}

// The TPM the boot measures into: where the board has one and the options
// want it. Asked for on a board without one, the boot says so and goes on:
// there is nothing to seal to, and nothing that could be extended in the
// loader's place.
Measurer *chosen_tpm(Platform_arm &plat, Loader_options const &options) {
  if (!measuring_wanted(measuring_request(options.measure, options.nomeasure),
                        plat.measures_by_default()))
    return nullptr;
  Measurer *tpm = plat.tpm();
  if (!tpm && options.measure && !options.nomeasure)
    printf("  Measured boot: the firmware offers no TPM (EFI_TCG2_PROTOCOL)\n");
  return tpm;
}

// The image's modules in their final place and the command lines measured,
// then the TPM's log handed over into the record reserved for it.
void measure_components(Measurer &tpm, Loader_options const &options,
                        q9util_q9mod_info const *mbi, Tpm_log_module const &log) {
  print_measure_summary(measure_boot(tpm, options.line, mbi, module_count()));
  if (log.record) tpm.hand_over_log(log.record);
}

// Stage 22 for one node: its root pager and root task reserved.
void reserve_node_images(Image_places &places, unsigned i) {
  unsigned node = places.first_node + i;
  int index = places.mods->find_module(boot_image::Mod_pager0, node);
  if (index >= 0)
    places.pager0_offset[i] =
        reserve_binary(places.mods->module(unsigned(index), true), Region::Pager0, 0);
  index = places.mods->find_module(boot_image::Mod_roottask, node);
  if (index >= 0)
    places.roottask_offset[i] =
        reserve_binary(places.mods->module(unsigned(index), true), Region::Root, 0);
}

// Stages 21 and 22: room for the kernel and, per node, its root pager and
// root task, before the modules move.
void reserve_images(Image_places &places) {
  places.kernel_offset = reserve_binary(places.kernel(), Region::Kern, kernel_align);
  for (unsigned i = 0; i < places.node_count; ++i) reserve_node_images(places, i);
}

// Stages 28 and 29: the kernel loaded from its new place, its first KIP found.
void load_kernel(Node_setup &setup) {
  Image_places const &places = setup.places;
  Module_desc kernel = places.kernel();
  bool entry_in_code;
  setup.boot_info.kernel_entry =
      load_binary(kernel, "[KERNEL]", places.kernel_offset, &entry_in_code);
  if (!entry_in_code) stop_at_kernel_entry(kernel, setup.boot_info.kernel_entry, places.kernel_offset);
  setup.first_kip = find_kip(places.kernel(), places.kernel_offset, places.first_node);
  if (!setup.first_kip) panic("No KIP found!");
}

// Stage 30 for one node: its root pager and root task loaded, its KIP and
// kernel options record filled.
void set_up_node(Node_setup &setup, unsigned i) {
  Image_places const &places = setup.places;
  Platform_arm &plat = setup.plat;
  unsigned node = places.first_node + i;
  q9_kernel_info_t *kip =
      i == 0 ? setup.first_kip : find_kip(places.kernel(), places.kernel_offset, node);
  if (!kip) return;
  if (kip != setup.first_kip) copy_feature_strings(setup.first_kip, kip);
  plat.setup_kernel_config(kip);
  boot_info_t &boot_info = setup.boot_info;
  boot_info.pager0_entry = 0;
  boot_info.roottask_entry = 0;
  int index = places.mods->find_module(boot_image::Mod_pager0, node);
  if (index < 0)
    printf("  WARNING: No pager0 module for node %d -- setup might not boot!\n", int(node));
  else
    boot_info.pager0_entry = load_task(places.mods->module(unsigned(index), true), "[PAGER0]",
                                       "root pager", places.pager0_offset[i]);
  index = places.mods->find_module(boot_image::Mod_roottask, node);
  if (index < 0)
    printf("  WARNING: No roottask module for node %d -- setup might not boot!\n", int(node));
  else
    boot_info.roottask_entry = load_task(places.mods->module(unsigned(index), true), "[ROOTTASK]",
                                         "root task", places.roottask_offset[i]);
  plat.finish_kernel_config(kip);
  Kernel_options *kopts_record = find_kernel_options(places.kernel(), places.kernel_offset, node, kip);
  complete_kernel_options(kopts_record, setup.kernel_cmdline, plat, setup.loader_flags);
  fill_utest_opts(setup.kernel_cmdline, kip);
  setup.kips[i] = kip;
  setup.descriptors[i] = init_kip(kip, &boot_info, setup.mbi, &ram_list, &regions_list);
  plat.fill_kernel_options(kopts_record);
}

// The board leaves its firmware; what it read last becomes each node's RAM
// and firmware areas. Nothing here prints.
void leave_firmware(Node_setup &setup) {
  Platform_arm::Final_memory final;
  if (!setup.plat.leave_firmware(&final)) return;
  for (unsigned i = 0; i < setup.places.node_count; ++i)
    if (setup.kips[i])
      rewrite_kip_memory(setup.kips[i], &setup.descriptors[i], *final.ram, *final.areas);
}

// Stages 31 to 35: presetting, the loader image given free, the final
// regions list, the firmware left and the kernel started.
[[noreturn]] void start(Node_setup &setup, Loader_options const &options,
                        Region const &loader_image) {
  if (options.preset) preset_free_ram(options.preset_value, setup.mbi);
  regions_list.sub(loader_image);
  setup.plat.before_final_regions();
  regions_list.optimize();
  // Without a console ("-noserial") the list's text would go nowhere.
  if (get_console_device()) regions_list.dump();
  printf("  Starting kernel ");
  print_name(setup.kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", (unsigned long)setup.boot_info.kernel_entry);
  leave_firmware(setup);
  setup.plat.start_kernel(setup.boot_info.kernel_entry);
  for (;;) {  // start_kernel does not return; a virtual call does not tell the compiler
  }
}

}  // namespace

// The stages in their order; each group of stages is one function above.
// The assertions stay here: their messages name this function.
void startup(const char *cmdline) {
  // Options and banner.
  const Loader_options options = read_options(cmdline);
  const uint32_t loader_flags = options.noserial ? uint32_t(kopts::F_noserial) : 0u;
  Platform_arm *plat = &selected_platform();
  plat->keep_boot_services = options.keep_boot_services;
  greet(options);
  Internal_module_list internal_modules;
  plat->add_internal_modules(internal_modules);
  Measurer *tpm = chosen_tpm(*plat, options);
  Tpm_log_module tpm_log;
  if (tpm) add_tpm_log_module(internal_modules, tpm_log);

  // Memory.
  const Region loader_image = set_up_memory(*plat, options);

  // Placing the images.
  Image_places places = {};
  places.mods = plat->boot_modules();
  places.kernel_index = places.mods->find_module(boot_image::Mod_kernel, 0);
  const unsigned first_node = places.first_node = plat->first_node_number();
  const unsigned node_count = places.node_count = plat->node_count();
  ASSERT(node_count <= max_nodes);
  if (places.kernel_index < 0) panic("No kernel module available");
  reserve_images(places);

  // Module information.
  q9util_q9mod_info *mbi = plat->boot_modules()->construct_mbi(mod_addr, internal_modules);
  static_assert(mbi::max_mods == 128, "the assertion below states the limit in its text");
  ASSERT(mbi->mods_count <= 128);
  ASSERT(plat->current_node() == first_node);
  const char *kernel_cmdline = kernel_command_line(mbi);
  regions_list.optimize();
  if (tpm) measure_components(*tpm, options, mbi, tpm_log);

  // Kernel and nodes.
  Node_setup setup{*plat, places, mbi, kernel_cmdline, loader_flags, nullptr,
                   {0, 0, 0, plat->platform_name()}, {}, {}};
  load_kernel(setup);
  for (unsigned i = 0; i < node_count; ++i) set_up_node(setup, i);

  // Start.
  start(setup, options, loader_image);
}
