// The test firmware's boot sequence: what the board's UEFI firmware and its
// boot manager do before an application runs, in that order.
#include "fw.h"

extern "C" void fill_pattern64(uint64_t start, uint64_t end, uint64_t pattern);

Fw_params params;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t ram_window = 2048 * MiB;  // RAM below the peripheral space

void read_params()
{
    memcpy(&params, reinterpret_cast<const void*>(uint64_t{FW_PARAMS_ADDRESS}), sizeof params);
    if (params.magic != FW_PARAMS_MAGIC || params.version != FW_PARAMS_VERSION ||
        params.size != sizeof params)
        firmware_error("no run parameters at 0x%x (magic 0x%lx, version %u, size %u; want "
                       "version %u, size %u): see docs/booting-by-hand.md",
                       FW_PARAMS_ADDRESS, params.magic, params.version, params.size,
                       FW_PARAMS_VERSION, static_cast<unsigned>(sizeof params));
    params.load_options[FW_LOAD_OPTIONS_SIZE - 1] = 0;
    if (!params.watchdog_ms)
        params.watchdog_ms = FW_DEFAULT_WATCHDOG_MS;
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
    return a < b + b_size && b < a + a_size;
}

void check_layout(uint64_t ram)
{
    const Fw_params& p = params;
    if (p.ram_size < 64 * MiB || (p.ram_size & (p.ram_size - 1)))
        firmware_error("RAM size 0x%lx is not a power of two of at least 64 MiB", p.ram_size);
    if (p.staging_address % 64 || p.staging_size == 0 || p.staging_address >= ram ||
        p.staging_size > ram - p.staging_address)
        firmware_error("staged image [0x%lx, +0x%lx) is not 64-byte aligned inside RAM",
                       p.staging_address, p.staging_size);
    if (p.load_address >= ram)
        firmware_error("load address 0x%lx outside RAM (0x%lx bytes)", p.load_address, ram);
}

// A 64-bit word from the seed with no zero byte: every byte of RAM the
// firmware fills reads as non-zero.
uint64_t fill_word(uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    for (unsigned i = 0; i < 64; i += 8) {
        if (((x >> i) & 0xFF) == 0)
            x |= 0x5Aull << i;
    }
    return x;
}

void fill_ram(uint64_t ram, uint64_t word)
{
    uint64_t stage_start = params.staging_address;
    uint64_t stage_end = (stage_start + params.staging_size + 63) & ~63ull;
    fill_pattern64(0, stage_start, word);
    fill_pattern64(stage_end, ram, word);
}

void enable_fp()
{
    if (current_el() == 2)
        SYSREG_WRITE(cptr_el2, SYSREG_READ(cptr_el2) & ~(1ull << 10));  // TFP
    else
        SYSREG_WRITE(cpacr_el1, SYSREG_READ(cpacr_el1) | (3ull << 20)); // FPEN
    asm volatile("isb");
}

void selftest_fault()
{
    print("fw: self-test: reading an unmapped address\n");
    print("fw: read 0x%lx\n", *reinterpret_cast<volatile uint64_t*>(0x100000000000ull));
}

using Efi_entry = uint64_t (*)(void* image_handle, void* system_table);

} // namespace

extern "C" void fw_main()
{
    uart_init();
    unsigned el = current_el();
    print("\nfw: Q9 test firmware for the ZCU102, EL%u\n", el);
    if (el != 1 && el != 2)
        firmware_error("runs at EL1 or EL2, not EL%u", el);
    enable_fp();
    read_params();
    uint64_t ram = params.ram_size < ram_window ? params.ram_size : ram_window;
    check_layout(ram);
    bool repeats = (params.flags & FW_FLAG_RAM_REPEATS) && params.ram_size < ram_window;
    mmu_enable(params.ram_size, repeats);
    if (params.flags & FW_FLAG_SELFTEST_FAULT)
        selftest_fault();

    uint64_t word = fill_word(params.seed);
    fill_ram(ram, word);
    Loaded_image image = pe_load(reinterpret_cast<const uint8_t*>(params.staging_address),
                                 params.staging_size, params.load_address);
    if (image.size > ram - image.base)
        firmware_error("image [0x%lx, +0x%lx) does not fit in RAM", image.base, image.size);
    if (overlaps(image.base, image.size, params.staging_address, params.staging_size))
        firmware_error("image [0x%lx, +0x%lx) overlaps the staged file [0x%lx, +0x%lx)",
                       image.base, image.size, params.staging_address, params.staging_size);
    fill_pattern64(params.staging_address,
                   (params.staging_address + params.staging_size + 63) & ~63ull, word);

    void* system_table = build_system_table(image, params.acpi, params.load_options);
    print("fw: RAM 0x%lx bytes%s, filled with 0x%lx; image at 0x%lx (0x%lx bytes), "
          "entry 0x%lx; ACPI%s%s%s; watchdog %u ms\n",
          params.ram_size, repeats ? " repeating up to 2 GiB" : "", word, image.base,
          image.size, image.entry, params.acpi & FW_ACPI_20 ? " 2.0" : "",
          params.acpi & FW_ACPI_10 ? " 1.0" : "", params.acpi ? "" : " none",
          params.watchdog_ms);

    watchdog_init();
    auto handoff = reinterpret_cast<volatile Fw_handoff*>(uint64_t{FW_HANDOFF_ADDRESS});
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
    asm volatile("isb" ::: "memory");
    handoff->counter_at_entry = SYSREG_READ(cntvct_el0);
    uint64_t status = entry(image_handle(), system_table);
    print("\nfw: application returned status 0x%lx\n", status);
    end_run(FW_EXIT_RETURNED, "returned", "status=0x%lx", status);
}
