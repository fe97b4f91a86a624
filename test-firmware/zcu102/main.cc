// The test firmware's boot sequence: what the board's UEFI firmware and its
// boot manager do before an application runs, in that order.
#include "fw.h"

// Runs one boot from parameters to application: fw_main copies and checks the parameter block,
// turns on translation, fills RAM, loads the staged image, builds the map and tables, writes the
// hand-off page, arms the watchdog and calls the entry point. Each check ends the run through
// firmware_error when it fails, so the steps after it can rely on the ranges it tested. The
// checked copy in params is the state the helpers share.
extern "C" void fill_pattern64(uint64_t start, uint64_t end, uint64_t pattern);

Fw_params params;

// QEMU places the block as raw bytes, so a field added or padded here would shift load_options.
// The whole block is 96 + 256 = 352 bytes, which read_params also expects in its size field.
static_assert(sizeof(Fw_params) == 96 + FW_LOAD_OPTIONS_SIZE,
              "the harness packs 96 bytes of fields");

namespace {

// Rounds up to a multiple of 64: 65 becomes 128, 64 stays 64.
uint64_t align64(uint64_t a) { return (a + 63) & ~63ull; }

void read_params() {
  memcpy(&params, reinterpret_cast<const void *>(uint64_t{FW_PARAMS_ADDRESS}), sizeof params);
  if (params.magic != FW_PARAMS_MAGIC || params.version != FW_PARAMS_VERSION ||
      params.size != sizeof params)
    firmware_error(
        "no run parameters at 0x%x (magic 0x%lx, version %u, size %u; want "
        "version %u, size %u): see docs/booting-by-hand.md",
        FW_PARAMS_ADDRESS, params.magic, params.version, params.size, FW_PARAMS_VERSION,
        static_cast<unsigned>(sizeof params));
  // Options that fill all 256 bytes lose their last character, so readers find a terminator.
  params.load_options[FW_LOAD_OPTIONS_SIZE - 1] = 0;
  // Zeros become defaults before the values are checked, so protection 0 passes as 2 while 3 ends
  // the run.
  if (!params.watchdog_ms)
    params.watchdog_ms = FW_DEFAULT_WATCHDOG_MS;
  if (!params.protection)
    params.protection = FW_DEFAULT_PROTECTION;
  if (!params.reset)
    params.reset = FW_DEFAULT_RESET;
  if (params.protection != FW_PROTECTION_OFF && params.protection != FW_PROTECTION_ON)
    firmware_error("protection %u is neither off (%u) nor on (%u)", params.protection,
                   FW_PROTECTION_OFF, FW_PROTECTION_ON);
  if (params.reset != FW_RESET_BY_WRITES && params.reset != FW_RESET_LIKE_BOARD)
    firmware_error("reset %u is neither by the writes (%u) nor like the board (%u)", params.reset,
                   FW_RESET_BY_WRITES, FW_RESET_LIKE_BOARD);
  if (params.refused_end < params.refused_begin)
    firmware_error("refused range [0x%lx, 0x%lx) ends before it begins", params.refused_begin,
                   params.refused_end);
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  // The ranges are half open, so two that merely touch do not overlap.
  return a < b + b_size && b < a + a_size;
}

void check_layout(uint64_t ram) {
  const Fw_params &p = params;
  // The AND clears the lowest set bit, which leaves zero only for a power of two: 96 MiB leaves 64
  // MiB and is refused.
  if (p.ram_size < 64 * MiB || (p.ram_size & (p.ram_size - 1)))
    firmware_error("RAM size 0x%lx is not a power of two of at least 64 MiB", p.ram_size);
  if (p.staging_size > ram)
    firmware_error("image file of 0x%lx bytes is larger than the RAM (0x%lx bytes)", p.staging_size,
                   ram);
  // Subtracting from ram, after the address is known to be below it, avoids the wrap that adding
  // address and size could cause.
  if (p.staging_address % 64 || p.staging_size == 0 || p.staging_address >= ram ||
      p.staging_size > ram - p.staging_address)
    firmware_error("staged image [0x%lx, +0x%lx) is not 64-byte aligned inside RAM",
                   p.staging_address, p.staging_size);
  // Only the start can be checked here; the image's size is known once pe_read has run, and
  // check_placement then relies on this test when it computes ram - at.
  if (p.load_address >= ram)
    firmware_error("load address 0x%lx outside RAM (0x%lx bytes)", p.load_address, ram);
}

// Before anything is written: the image fits at the load address, clear of
// the staged file it is copied from, or where that file lies when its
// sections can move up in place.
bool check_placement(const Pe_headers &pe, uint64_t ram) {
  uint64_t at = params.load_address;
  if (at % pe.section_alignment)
    firmware_error("load address 0x%lx is not aligned to the section alignment 0x%x", at,
                   pe.section_alignment);
  if (pe.image_size > ram - at)
    firmware_error("image [0x%lx, +0x%x) does not fit in RAM (0x%lx bytes)", at, pe.image_size,
                   ram);
  if (at == params.staging_address) {
    if (!pe_loads_in_place(pe))
      firmware_error(
          "image [0x%lx, +0x%x) cannot be loaded where its file lies: a section's "
          "data lies above its place in the image",
          at, pe.image_size);
    return true;
  }
  if (overlaps(at, pe.image_size, params.staging_address, params.staging_size))
    firmware_error("image [0x%lx, +0x%x) overlaps the staged file [0x%lx, +0x%lx)", at,
                   pe.image_size, params.staging_address, params.staging_size);
  return false;
}

// A 64-bit word from the seed with no zero byte: every byte of RAM the
// firmware fills reads as non-zero.
uint64_t fill_word(uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  for (unsigned i = 0; i < 64; i += 8) {
    // OR into a zero byte makes it exactly 0x5A and leaves the other bytes alone.
    if (((x >> i) & 0xFF) == 0)
      x |= 0x5Aull << i;
  }
  return x;
}

void fill_ram(uint64_t ram, uint64_t word) {
  // The staged file has yet to be loaded, so the fill goes around it. A file of 100 bytes at
  // 0x1000 keeps [0x1000, 0x1080).
  uint64_t stage_start = params.staging_address;
  uint64_t stage_end = align64(stage_start + params.staging_size);
  fill_pattern64(0, stage_start, word);
  fill_pattern64(stage_end, ram, word);
}

void enable_fp() {
  // The EL2 bit traps when set and the EL1 field traps when clear, so one is cleared and the other
  // set.
  if (current_el() == 2)
    SYSREG_WRITE(cptr_el2, SYSREG_READ(cptr_el2) & ~(1ull << 10));  // TFP
  else
    SYSREG_WRITE(cpacr_el1, SYSREG_READ(cpacr_el1) | (3ull << 20));  // FPEN
  // Makes the new setting take effect before the next FP instruction.
  asm volatile("isb");
}

// Needs the tables of mmu_enable, which leave this address unmapped. The read is expected to end
// in report, so the second print appears only if no fault was taken.
void selftest_fault() {
  print("fw: self-test: reading an unmapped address\n");
  print("fw: read 0x%lx\n", *reinterpret_cast<volatile uint64_t *>(0x100000000000ull));
}

void print_models() {
  if (protection_on())
    print("fw: memory protection on: free RAM is execute-never until claimed as loader code\n");
  if (reset_like_board())
    print(
        "fw: reset like the board: the reset register writes change nothing; "
        "ResetSystem resets\n");
  if (params.refused_begin < params.refused_end)
    print("fw: claims refused: pages touching [0x%lx, 0x%lx) are free in the map but not given\n",
          params.refused_begin, params.refused_end);
}

using Efi_entry = uint64_t (*)(void *image_handle, void *system_table);

}  // namespace

extern "C" void fw_main() {
  uart_init();
  unsigned el = current_el();
  print("\nfw: Q9 test firmware for the ZCU102, EL%u\n", el);
  // Comes before enable_fp, which would treat any level other than 2 as EL1.
  if (el != 1 && el != 2)
    firmware_error("runs at EL1 or EL2, not EL%u", el);
  enable_fp();
  read_params();
  uint64_t ram = ram_top();
  check_layout(ram);
  // RAM that already fills the window has no room to repeat, so the flag is ignored then.
  bool repeats = (params.flags & FW_FLAG_RAM_REPEATS) && params.ram_size < ram_window;
  mmu_enable(params.ram_size, repeats, protection_on());
  if (params.flags & FW_FLAG_SELFTEST_FAULT)
    selftest_fault();

  uint64_t word = fill_word(params.seed);
  fill_ram(ram, word);
  auto staged = reinterpret_cast<const uint8_t *>(params.staging_address);
  Pe_headers pe = pe_read(staged, params.staging_size);
  bool in_place = check_placement(pe, ram);
  Loaded_image image = pe_load(pe, params.load_address);
  // The staged file is free memory now, but for the image loaded over it.
  uint64_t staged_end = align64(params.staging_address + params.staging_size);
  // Loaded in place, only the file's tail past the image is left over: an image of 0x8000 bytes
  // over a file of 0x9000 leaves the last 0x1000. When the image reaches as far as the file,
  // nothing is refilled.
  uint64_t free_from = in_place ? align64(image.base + image.size) : params.staging_address;
  if (free_from < staged_end)
    fill_pattern64(free_from, staged_end, word);

  memory_map_init(image);
  void *system_table = build_system_table(image, params.acpi, params.load_options);
  // All RAM has been execute-never since mmu_enable, so without this pass the entry call would
  // fault. It follows memory_map_init because the permissions come from the map.
  if (protection_on())
    mmu_protect(0, ocm_end);
  print(
      "fw: RAM 0x%lx bytes%s, filled with 0x%lx; image at 0x%lx (0x%lx bytes), "
      "entry 0x%lx; ACPI%s%s%s; watchdog %u ms\n",
      params.ram_size, repeats ? " repeating up to 2 GiB" : "", word, image.base, image.size,
      image.entry, params.acpi & FW_ACPI_20 ? " 2.0" : "", params.acpi & FW_ACPI_10 ? " 1.0" : "",
      params.acpi ? "" : " none", params.watchdog_ms);
  print_models();

  watchdog_init();
  auto handoff = reinterpret_cast<volatile Fw_handoff *>(uint64_t{FW_HANDOFF_ADDRESS});
  handoff->magic = FW_HANDOFF_MAGIC;
  handoff->version = 1;
  handoff->size = sizeof(Fw_handoff);
  handoff->counter_frequency = SYSREG_READ(cntfrq_el0);
  handoff->load_address = image.base;
  handoff->image_size = image.size;
  handoff->system_table = reinterpret_cast<uint64_t>(system_table);
  handoff->seed = params.seed;
  handoff->fill_pattern = word;

  // The boot manager arms the watchdog just before it starts the
  // application.
  watchdog_arm_ms(params.watchdog_ms);
  auto entry = reinterpret_cast<Efi_entry>(image.entry);
  // Keeps the counter from being read early, ahead of the instructions before it; the value is
  // stored last so that it leaves out the setup.
  asm volatile("isb" ::: "memory");
  handoff->counter_at_entry = SYSREG_READ(cntvct_el0);
  uint64_t status = entry(image_handle(), system_table);
  print("\nfw: application returned status 0x%lx\n", status);
  end_run(FW_EXIT_RETURNED, "returned", "status=0x%lx", status);
}
