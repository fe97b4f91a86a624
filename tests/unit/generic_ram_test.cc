// RAM and firmware areas from the firmware's memory map, as the generic
// platform reads them: what each memory type becomes, the merging of
// neighbours, maps with many entries, RAM above 4 GiB, and maps that do
// not fit the fixed lists, which stop the boot with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_claims.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_ram_map.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/plat-generic/platform_generic.h"
#include "support/loader_test.h"
#include "support/region_areas.h"

namespace {

// Memory map entries count pages, while the addresses and area ends below are in bytes; page
// converts between them.
constexpr unsigned long long GiB = 1ull << 30, page = 4096;


// One line of a firmware map. Write-back is the default because RAM types without it are not taken
// as RAM; a case about attributes sets its own.
struct Entry {
  UINT32 type;
  unsigned long long start, pages;
  UINT64 attributes = EFI_MEMORY_WB;
};

// Shared setup for the memory map tests: a fake firmware whose map each test replaces, and a board
// that prints to the recording console. The RAM and regions lists are global, so they are emptied
// on both sides of each test.
class Generic_ram_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    efi_state = Efi_state{};
    efi_state.system_table = &fw.system_table;
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
  }
  void TearDown() override {
    // Ranges left here would be taken as real RAM by whichever test runs next in the process.
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    efi_state = Efi_state{};
    Loader_test::TearDown();
  }

  void give_map(std::vector<Entry> const &entries) {
    // The new map replaces the old one instead of adding to it, so a test can call this once per
    // case.
    fw.memory_map.clear();
    for (Entry const &e : entries) fw.add_memory(e.type, e.start, e.pages, e.attributes);
  }

  // The translation alone, into lists of the given room.
  bool translate(std::vector<Entry> const &entries, unsigned ram_slots, unsigned area_slots,
                 std::vector<Area> *ram, std::vector<Area> *areas, std::string *full_list,
                 Efi_map_reading const &reading = Efi_map_reading()) {
    give_map(entries);
    Efi_memory_map map;
    // EXPECT and not ASSERT, since gtest's ASSERT returns without a value and this function
    // returns a bool.
    EXPECT_TRUE(read_efi_memory_map(&fw.boot_services, &map));
    // The lists work on storage of fixed size, so the vectors' lengths set how many separate
    // ranges fit. The results are copied out as plain areas before the storage goes.
    std::vector<Region> ram_storage(ram_slots), area_storage(area_slots);
    Region_list ram_found(ram_storage.data(), ram_storage.data() + ram_slots, "RAM");
    Region_list areas_found(area_storage.data(), area_storage.data() + area_slots, "firmware");
    // Stays null unless a list ran out of room; then it points to that list, whose name tells the
    // caller which one.
    Region_list *full = nullptr;
    bool ok = efi_map_areas(map, &ram_found, &areas_found, &full, reading);
    *ram = areas_of(ram_found);
    *areas = areas_of(areas_found);
    *full_list = full ? full->name() : "";
    return ok;
  }

  Fake_firmware fw;
  Platform_generic board{&efi_state, &console};
};

TEST_F(Generic_ram_test, EachMemoryTypeIsRamAFirmwareAreaOrNeither) {
  struct Case {
    UINT32 type;
    bool ram;
    unsigned sub_type;
  };
  // A sub-type of 0 with ram false means the type is left out of both lists. Types from 16 up,
  // which the loader does not know, count as reserved firmware memory rather than being dropped,
  // so the kernel is told to keep off them.
  const Case cases[] = {
      {EfiReservedMemoryType, false, kip::Arch_firmware_reserved},
      {EfiLoaderCode, true, 0},
      {EfiLoaderData, true, 0},
      {EfiBootServicesCode, true, 0},
      {EfiBootServicesData, true, 0},
      // The firmware's own areas: never also RAM, so that a kernel reading
      // only the RAM descriptors cannot take them.
      {EfiRuntimeServicesCode, false, kip::Arch_firmware_runtime},
      {EfiRuntimeServicesData, false, kip::Arch_firmware_runtime},
      {EfiConventionalMemory, true, 0},
      {EfiUnusableMemory, false, 0},
      {EfiACPIReclaimMemory, false, kip::Arch_acpi_tables},
      {EfiACPIMemoryNVS, false, kip::Arch_acpi_nvs},
      {EfiMemoryMappedIO, false, 0},
      {EfiMemoryMappedIOPortSpace, false, 0},
      {EfiPalCode, false, kip::Arch_firmware_reserved},
      {14, false, 0},  // persistent memory
      {15, false, 0},  // unaccepted memory
      {16, false, kip::Arch_firmware_reserved},
      {0x70000000u, false, kip::Arch_firmware_reserved},
      {0x80000000u, false, kip::Arch_firmware_reserved},
  };
  for (Case const &c : cases) {
    // Without the second argument, boot-services memory counts as RAM, like free memory.
    Efi_type_use use = efi_type_use(c.type);
    EXPECT_EQ(use.ram, c.ram) << "type " << c.type;
    EXPECT_EQ(use.arch_sub_type, c.sub_type) << "type " << c.type;
    // With the boot services kept only their own memory changes side.
    bool boot_services = c.type == EfiBootServicesCode || c.type == EfiBootServicesData;
    // With true, the two boot-services types turn from RAM into areas of their own sub-type, while
    // the other types must answer as before.
    Efi_type_use kept = efi_type_use(c.type, true);
    EXPECT_EQ(kept.ram, c.ram && !boot_services) << "type " << c.type;
    EXPECT_EQ(kept.arch_sub_type, boot_services ? unsigned(kip::Arch_firmware_boot) : c.sub_type)
        << "type " << c.type;
  }
  EXPECT_STREQ(efi_area_name(kip::Arch_firmware_boot), ".fw_boot");
}

TEST_F(Generic_ram_test, MapsBecomeMergedRamAndFirmwareAreas) {
  // Runtime code and runtime data share one sub-type, which is why neighbours of the two kinds can
  // join into one area.
  const unsigned RT = kip::Arch_firmware_runtime, ACPI = kip::Arch_acpi_tables,
                 RES = kip::Arch_firmware_reserved;
  struct Case {
    const char *name;
    std::vector<Entry> map;
    std::vector<Area> ram, areas;
  };
  // Map entries give a start and a page count, areas an inclusive end. In the first case 0x100
  // pages reach 0x400fffff, the next entry starts at 0x40100000, and the last ends at 0x40110000 +
  // 0x3fef0000 = 0x80000000, so all three join. In the 6 GiB case the entries run from 1 to 5, 5
  // to 6 and 6 to 7 GiB. In the last one, 0xfffffffffffff000 plus two pages would wrap round to
  // 0x1000.
  const Case cases[] = {
      {"one bank of free, loader and boot-services memory",
       {{EfiConventionalMemory, 0x40000000, 0x100},
        {EfiLoaderCode, 0x40100000, 0x10},
        {EfiBootServicesData, 0x40110000, 0x3fef0}},
       {{0x40000000, 0x7fffffff, 0}},
       {}},
      {"runtime areas split the RAM; code and data join",
       {{EfiConventionalMemory, 0x40000000, 0x3f000},
        {EfiRuntimeServicesCode, 0x7f000000, 0x10},
        {EfiRuntimeServicesData, 0x7f010000, 0x20},
        {EfiBootServicesCode, 0x7f030000, 0xfd0}},
       {{0x40000000, 0x7effffff, 0}, {0x7f030000, 0x7fffffff, 0}},
       {{0x7f000000, 0x7f02ffff, RT}}},
      {"entries in any order",
       {{EfiBootServicesData, 0x7f000000, 0x1000},
        {EfiACPIReclaimMemory, 0x40000000, 0x10},
        {EfiConventionalMemory, 0x40010000, 0x3eff0}},
       {{0x40010000, 0x7fffffff, 0}},
       {{0x40000000, 0x4000ffff, ACPI}}},
      {"ACPI NVS is an area only",
       {{EfiConventionalMemory, 0x40000000, 0x10}, {EfiACPIMemoryNVS, 0x40010000, 0x10},
        {EfiConventionalMemory, 0x40020000, 0x10}},
       {{0x40000000, 0x4000ffff, 0}, {0x40020000, 0x4002ffff, 0}},
       {{0x40010000, 0x4001ffff, kip::Arch_acpi_nvs}}},
      {"RAM types only where write-back and not specific-purpose",
       {{EfiConventionalMemory, 0x40000000, 0x10},
        {EfiConventionalMemory, 0x40010000, 0x10, EFI_MEMORY_UC},
        {EfiConventionalMemory, 0x40020000, 0x10, EFI_MEMORY_WB | Efi_memory_sp},
        {EfiBootServicesData, 0x40030000, 0x10, EFI_MEMORY_WC | EFI_MEMORY_WT},
        {EfiLoaderData, 0x40040000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_UC | EFI_MEMORY_XP},
        {EfiConventionalMemory, 0x40050000, 0x10, 0}},
       {{0x40000000, 0x4000ffff, 0}, {0x40040000, 0x4004ffff, 0}},
       {}},
      {"the firmware's areas whatever their attributes",
       {{EfiRuntimeServicesData, 0x40000000, 0x10, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
        {EfiReservedMemoryType, 0x40010000, 0x10, 0}},
       {},
       {{0x40000000, 0x4000ffff, RT}, {0x40010000, 0x4001ffff, RES}}},
      {"reserved memory splits the RAM; device windows are neither",
       {{EfiMemoryMappedIO, 0x04000000, 0x4000},
        {EfiConventionalMemory, 0x40000000, 0x100},
        {EfiReservedMemoryType, 0x40100000, 0x10},
        {EfiConventionalMemory, 0x40110000, 0xf0},
        {EfiUnusableMemory, 0x40200000, 0x1}},
       {{0x40000000, 0x400fffff, 0}, {0x40110000, 0x401fffff, 0}},
       {{0x40100000, 0x4010ffff, RES}}},
      {"RAM above 4 GiB, 6 GiB from 1 GiB up",
       {{EfiConventionalMemory, GiB, 0x100000}, {EfiBootServicesData, 5 * GiB, 0x40000},
        {EfiConventionalMemory, 6 * GiB, 0x40000}},
       {{GiB, 7 * GiB - 1, 0}},
       {}},
      {"entries without pages are nothing",
       {{EfiConventionalMemory, 0x40000000, 0}, {EfiReservedMemoryType, 0x50000000, 0}},
       {},
       {}},
      {"an entry past the top of the address space is skipped",
       {{EfiConventionalMemory, 0xfffffffffffff000ull, 2}, {EfiConventionalMemory, 0x40000000, 1}},
       {{0x40000000, 0x40000fff, 0}},
       {}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Area> ram, areas;
    std::string full;
    // The lists are roomy enough for these maps, so a false result here would mean a wrong
    // translation, not a lack of slots.
    EXPECT_TRUE(translate(c.map, Ram_list_slots, 64, &ram, &areas, &full));
    EXPECT_EQ(ram, c.ram);
    EXPECT_EQ(areas, c.areas);
  }
}

// As edk2 gives it: dozens of entries, runtime drivers as alternating code
// and data with boot-services memory between groups, ACPI tables and NVS.
std::vector<Entry> many_entry_map(unsigned long long ram_size) {
  std::vector<Entry> map;
  // The running address: each entry starts where the previous one ended, so only the memory type
  // can keep two neighbours apart.
  unsigned long long at = 0x40000000;
  map.push_back({EfiBootServicesData, at, 0x100});
  at += 0x100 * page;
  map.push_back({EfiConventionalMemory, at, 0x20000});
  // The first two entries join into 0x40000000 to 0x600fffff: 0x100 + 0x20000 pages are 0x20100000
  // bytes.
  at += 0x20000 * page;
  for (int group = 0; group < 6; ++group) {
    // Four drivers of 0x18 pages each make a group of 0x60 pages of runtime memory without a gap.
    for (int driver = 0; driver < 4; ++driver) {
      map.push_back({EfiRuntimeServicesCode, at, 0x10});
      at += 0x10 * page;
      map.push_back({EfiRuntimeServicesData, at, 0x8});
      at += 0x8 * page;
    }
    // Three types that all count as RAM, so each group is followed by one RAM range of 0xc0 pages
    // rather than three.
    for (UINT32 type : {EfiBootServicesCode, EfiLoaderData, EfiBootServicesData}) {
      map.push_back({type, at, 0x40});
      at += 0x40 * page;
    }
  }
  map.push_back({EfiACPIReclaimMemory, at, 0x20});
  at += 0x20 * page;
  map.push_back({EfiACPIMemoryNVS, at, 0x10});
  at += 0x10 * page;
  // The six groups end at 0x607c0000, the ACPI tables and NVS at 0x607f0000. ram_size must
  // therefore be more than 0x207f0000, or end - at would wrap; the callers pass 1 GiB and 6 GiB.
  unsigned long long end = 0x40000000 + ram_size;
  map.push_back({EfiConventionalMemory, at, (end - at) / page});
  // Last in the map though lowest in address, and in neither list: it checks that order does not
  // matter and that device memory is left out.
  map.push_back({EfiMemoryMappedIO, 0x04000000, 0x4000});
  return map;
}

TEST_F(Generic_ram_test, AManyEntryMapGivesRamAroundFewAreas) {
  std::vector<Entry> map = many_entry_map(6 * GiB);
  // The map has 2 + 6 * 11 + 4 = 72 entries; the check guards the point of the test should the
  // builder change.
  ASSERT_GT(map.size(), 60u);
  std::vector<Area> ram, areas;
  std::string full;
  ASSERT_TRUE(translate(map, Ram_list_slots, 64, &ram, &areas, &full));
  // The RAM between the six runtime groups and before the ACPI tables.
  ASSERT_EQ(ram.size(), 8u);
  EXPECT_EQ(ram.front().begin, 0x40000000ull);
  EXPECT_EQ(ram.back().end, 0x40000000 + 6 * GiB - 1);
  // Each RAM range is compared with each area: memory in both lists could be handed out while the
  // firmware still uses it.
  for (Area const &r : ram)
    for (Area const &a : areas)
      EXPECT_TRUE(r.end < a.begin || a.end < r.begin) << r << " overlaps " << a;
  ASSERT_EQ(areas.size(), 8u) << "six runtime groups, the ACPI tables, the NVS";
  EXPECT_EQ(areas[0].sub_type, kip::Arch_firmware_runtime);
  // 4 * 0x18 pages are 0x60000 bytes, the length of a whole group.
  EXPECT_EQ(areas[0].end - areas[0].begin + 1, 4 * 0x18 * page) << "a group's code and data join";
  EXPECT_EQ(areas[6].sub_type, kip::Arch_acpi_tables);
  EXPECT_EQ(areas[7].sub_type, kip::Arch_acpi_nvs);
  // Joining needs the same sub-type as well as touching ends; the kernel has to treat the tables
  // and the NVS differently.
  EXPECT_EQ(areas[6].end + 1, areas[7].begin) << "touching areas of two kinds stay two";
}

// n separate RAM ranges with device windows between them.
std::vector<Entry> separate_ram(unsigned n) {
  std::vector<Entry> map;
  // Range i is 1 MiB of RAM at 0x40000000 + i * 2 MiB, and the window fills the MiB behind it. No
  // two RAM ranges touch, so each needs a slot of its own.
  for (unsigned i = 0; i < n; ++i) {
    map.push_back({EfiConventionalMemory, 0x40000000 + i * 0x200000ull, 0x100});
    map.push_back({EfiMemoryMappedIO, 0x40100000 + i * 0x200000ull, 0x100});
  }
  return map;
}

TEST_F(Generic_ram_test, AMapFitsUpToTheListsRoomAndNoFurther) {
  std::vector<Area> ram, areas;
  std::string full;
  EXPECT_TRUE(translate(separate_ram(Ram_list_slots), Ram_list_slots, 64, &ram, &areas, &full));
  EXPECT_EQ(ram.size(), size_t(Ram_list_slots));
  // One range more than there are slots: the translation reports failure and names the list
  // instead of dropping the range silently.
  EXPECT_FALSE(translate(separate_ram(Ram_list_slots + 1), Ram_list_slots, 64, &ram, &areas, &full));
  EXPECT_EQ(full, "RAM");
  // Joining frees room: an entry that touches a stored range fits even
  // into a full list.
  std::vector<Entry> map = separate_ram(Ram_list_slots);
  // Starts at 0x40100000, right behind the first range, which ends at 0x400fffff. It comes last in
  // the map and lengthens that range by 0x10 pages to 0x4010ffff, so no new slot is taken.
  map.push_back({EfiBootServicesData, 0x40000000 + 0x100 * page, 0x10});
  EXPECT_TRUE(translate(map, Ram_list_slots, 64, &ram, &areas, &full));
  EXPECT_EQ(ram.size(), size_t(Ram_list_slots));
  EXPECT_EQ(ram[0].end, 0x4010ffffull);
}

TEST_F(Generic_ram_test, SetupRamFillsTheRamListWithinItsLimits) {
  give_map(many_entry_map(GiB));
  board.setup_ram();
  std::vector<Area> ram = areas_of(ram_list);
  ASSERT_EQ(ram.size(), 8u) << "RAM around the runtime groups";
  // Only the first boot-services and free entries make up this range; the first runtime group
  // starts at 0x60100000.
  EXPECT_EQ(ram.front(), (Area{0x40000000, 0x600fffff, 0}));
  EXPECT_EQ(ram.back().end, 0x7fffffffull);
  EXPECT_NE(output().find("  RAM from the firmware's memory map: "), std::string::npos) << output();
  EXPECT_EQ(regions_list.begin(), regions_list.end()) << "areas come after the RAM is printed";

  // The last argument caps the RAM at 512 MiB. The first range alone is longer than that, so it is
  // cut to 0x20000000 bytes and ends at 0x5fffffff, and the ranges above it are left out.
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", 512ull << 20);
  board.setup_ram();
  EXPECT_EQ(areas_of(ram_list), (std::vector<Area>{{0x40000000, 0x5fffffff, 0}})) << "-maxmem=";
}

TEST_F(Generic_ram_test, MapsTheLoaderCannotUseStopTheBoot) {
  struct Case {
    const char *name;
    std::vector<Entry> map;
    EFI_STATUS status;
    std::string message;
  };
  // The first two maps can be read but not used. In the third the firmware's call itself fails:
  // EFI_UNSUPPORTED is error 3 with the top bit set, which the message shows in hex.
  const Case cases[] = {
      {"too many separate RAM areas", separate_ram(Ram_list_slots + 1), EFI_SUCCESS,
       "The firmware's memory map holds more separate RAM areas than the loader has room for (32)"},
      {"no RAM at all", {{EfiMemoryMappedIO, 0x9000000, 1}}, EFI_SUCCESS,
       "The firmware's memory map describes no RAM"},
      {"no map", {}, EFI_UNSUPPORTED,
       "No usable memory map from the firmware (status 8000000000000003, descriptor size 0): give "
       "the RAM with -mem="},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have stopped with ranges already stored, and these would hide that the
    // next map has no RAM.
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    give_map(c.map);
    // Set for every case, so a failure status does not stay behind for a map that should be
    // readable.
    fw.memory_map_status = c.status;
    clear_output();
    console.keys.push_back('x');  // for the reboot prompt
    EXPECT_REBOOT(board.setup_ram());
    EXPECT_NE(output().find(panic_text(c.message)), std::string::npos) << output();
  }
}

TEST_F(Generic_ram_test, AMapTooLargeForTheLoadersBufferStopsTheBoot) {
  std::vector<Entry> map;
  // 32768 / 48 is 682, and one more gives 683 entries of 48 bytes, 32784 in all and 16 too many.
  // The pages follow each other and would join into a single range, so it is the buffer that runs
  // out here, not the RAM list.
  for (unsigned i = 0; i < Efi_memory_map_size / 48 + 1; ++i)
    map.push_back({EfiConventionalMemory, 0x40000000 + i * page, 1});
  give_map(map);
  EXPECT_REBOOT(board.setup_ram());
  EXPECT_NE(output().find("The firmware's memory map needs 32784 bytes, the loader has room for "
                          "32768: give the RAM with -mem="),
            std::string::npos)
      << output();
}

TEST_F(Generic_ram_test, FirmwareAreasEnterTheRegionsListAsArch) {
  give_map(many_entry_map(GiB));
  // Called without setup_ram before it, so no earlier reading exists and the map is read here.
  board.after_ram_setup();
  std::vector<Area> areas = areas_of(regions_list);
  ASSERT_EQ(areas.size(), 8u);
  // The type marks the areas as the platform's own, apart from the regions the loader places its
  // modules in.
  for (Region const &r : regions_list) EXPECT_EQ(r.type(), Region::Arch);
  EXPECT_STREQ(regions_list.begin()->name(), ".fw_runtime");
  // end() is one past the last region. The list is in address order, so the NVS, the highest area,
  // comes last.
  EXPECT_STREQ((regions_list.end() - 1)->name(), ".acpi_nvs");
  EXPECT_EQ(ram_list.begin(), ram_list.end()) << "the RAM list is not touched";
}

// One RAM stretch and n separate runtime pages above it: the RAM fits its
// list whatever n, the areas fit theirs up to Firmware_area_slots.
std::vector<Entry> separate_runtime_areas(unsigned n) {
  // The stretch is 0x1000 pages, 16 MiB, and ends at 0x40ffffff, far below the first runtime page.
  std::vector<Entry> map = {{EfiConventionalMemory, 0x40000000, 0x1000}};
  // The step of two pages leaves a one-page hole after each area: 0x50000000, 0x50002000 and so
  // on. Without it they would join into one and fill a single slot.
  for (unsigned i = 0; i < n; ++i)
    map.push_back({EfiRuntimeServicesData, 0x50000000 + i * 2 * page, 1});
  return map;
}

// setup_ram's reading gives after_ram_setup its areas while no claim has
// changed the map since; a claim between, or areas that did not fit the
// list, make after_ram_setup read the map itself.
TEST_F(Generic_ram_test, TheFirmwareAreasComeFromSetupRamsReadingUntilAClaim) {
  struct Case {
    const char *name;
    bool claim_between;
    unsigned readings;      // GetMemoryMap calls of the two stages
    bool new_area_seen;     // the runtime page the firmware took after setup_ram
  } cases[] = {
      {"NoClaimBetween", false, 1, false},
      {"AClaimBetween", true, 2, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    // The areas found by setup_ram are kept in the board, so each case needs one that has read
    // nothing yet.
    Platform_generic fresh{&efi_state, &console};
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    give_map(many_entry_map(GiB));
    // Routes claim_memory to the fake boot services, so the claim below is one that can change the
    // firmware's map.
    install_efi_claims(&fw.boot_services);
    // Reset just before the two stages, so that the count holds none of the calls made for an
    // earlier case.
    fw.memory_map_calls = 0;
    fresh.setup_ram();
    // A runtime page appears in the map, as when the firmware takes one
    // for itself during a claim.
    fw.add_memory(EfiRuntimeServicesData, 0x7ff00000, 1);
    // One page inside the first RAM range. After it the kept areas may be out of date, so
    // after_ram_setup must not rely on them.
    if (c.claim_between) claim_memory(0x40100000, 0x40100fff, Claim_use::Data);
    fresh.after_ram_setup();
    EXPECT_EQ(fw.memory_map_calls, c.readings);
    bool seen = false;
    for (Region const &r : regions_list) seen = seen || r.begin() == 0x7ff00000;
    EXPECT_EQ(seen, c.new_area_seen);
    // The new page lies far above the NVS and touches no other area, so it adds a ninth entry
    // instead of lengthening one.
    EXPECT_EQ(areas_of(regions_list).size(), c.new_area_seen ? 9u : 8u);
    // The hook is global and would go on pointing at this fixture's boot services after the test.
    set_memory_claims(nullptr);
  }
}

TEST_F(Generic_ram_test, AreasBeyondTheirListAfterSetupRamStopTheBootAtAfterRamSetup) {
  // Tries the last count that fits, 64, and the first that does not, 65.
  for (unsigned n : {unsigned(Firmware_area_slots), unsigned(Firmware_area_slots) + 1}) {
    SCOPED_TRACE(n);
    Platform_generic fresh{&efi_state, &console};
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    give_map(separate_runtime_areas(n));
    fw.memory_map_calls = 0;
    clear_output();
    // Must return in both cases: the RAM fits its list, and areas without room are no reason to
    // stop before they are needed.
    fresh.setup_ram();
    EXPECT_EQ(areas_of(ram_list), (std::vector<Area>{{0x40000000, 0x40ffffff, 0}}));
    if (n == Firmware_area_slots) {
      fresh.after_ram_setup();
      EXPECT_EQ(areas_of(regions_list).size(), size_t(n));
      // The areas fitted, so the reading made by setup_ram is used again and the firmware is asked
      // once.
      EXPECT_EQ(fw.memory_map_calls, 1u);
      continue;
    }
    console.keys.push_back('x');  // for the reboot prompt
    EXPECT_REBOOT(fresh.after_ram_setup());
    // An incomplete set of areas is not kept. The second reading goes for the regions list, finds
    // the same 65 areas and stops the boot, since a missing area could be taken for memory that is
    // free to use.
    EXPECT_EQ(fw.memory_map_calls, 2u) << "the areas read anew";
    EXPECT_NE(output().find(panic_text("The firmware's memory map holds more separate firmware "
                                       "areas than the loader has room for (64)")),
              std::string::npos)
        << output();
  }
}

}  // namespace
