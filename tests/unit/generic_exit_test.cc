// The generic platform leaves the firmware: the record placed as an internal
// module, the exit as the very last step (interrupts masked, nothing printed
// after it), the RAM and firmware areas read from the final map (with the
// boot services left or kept, a map that changed since the start, "-mem=",
// "-maxmem="), and the first reading of the map meeting another program's
// loader memory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_cpu.h"
#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_claims.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_console.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_exit.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/include/firmware_handover_layout.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/plat-generic/platform_generic.h"
#include "support/loader_test.h"
#include "support/region_areas.h"

namespace {

constexpr unsigned long long page = 4096, record_size = 9 * page;
constexpr unsigned RT = kip::Arch_firmware_runtime, ACPI = kip::Arch_acpi_tables,
                   NVS = kip::Arch_acpi_nvs, RES = kip::Arch_firmware_reserved,
                   BOOT = kip::Arch_firmware_boot;


// The machine: every kind of memory once, and another program's loader data.
void give_machine(Fake_firmware &fw) {
  fw.memory_map.clear();
  fw.add_memory(EfiConventionalMemory, 0x40000000, 0x100);
  fw.add_memory(EfiBootServicesData, 0x40100000, 0x10);
  fw.add_memory(EfiRuntimeServicesCode, 0x40110000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
  fw.add_memory(EfiACPIReclaimMemory, 0x40120000, 0x10);
  fw.add_memory(EfiACPIMemoryNVS, 0x40130000, 0x10);
  fw.add_memory(EfiReservedMemoryType, 0x40140000, 0x10);
  fw.add_memory(EfiConventionalMemory, 0x40150000, 0xb0);
  fw.add_memory(EfiConventionalMemory, 0x40200000, 0x10, EFI_MEMORY_UC);
  fw.add_memory(EfiConventionalMemory, 0x40210000, 0x10, EFI_MEMORY_WB | Efi_memory_sp);
  fw.add_memory(EfiLoaderData, 0x40220000, 0x10);  // the shell that started us
  fw.add_memory(EfiLoaderCode, 0x40230000, 0x10);  // our own image
  fw.add_memory(EfiConventionalMemory, 0x40240000, 0x1c0);
}

class Generic_exit_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    fake_cpu.reset();
    reset_firmware_regions();
    efi_state = Efi_state{};
    efi_state.system_table = &fw.system_table;
    efi_state.image_handle = fw.image_handle;
    ram = static_cast<unsigned char *>(aligned_alloc(page, ram_size));
    memset(ram, 0, ram_size);
    give_machine(fw);
    own.first = 0x40230000;
    own.last = 0x4023ffff;
  }
  void TearDown() override {
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    reset_firmware_regions();
    efi_foreign_memory.count = 0;
    efi_state = Efi_state{};
    set_console_device(&console);
    free(ram);
    Loader_test::TearDown();
  }

  // The boot up to the kernel start: the map read at start, the record
  // placed in host memory, the RAM from the map (or "-mem=": not read).
  void boot_up_to_the_start(bool ram_from_map = true, unsigned long long ram_limit = ~0ull) {
    place_record(board, fw, ram_limit);
    if (ram_from_map)
      board.setup_ram();
    else
      ram_list.add(Region(0x40000000, 0x4fffffff, ".ram", Region::Ram));  // "-mem=256M@1G"
    fw.calls.clear();
    fake_cpu.ops.clear();
    clear_output();
  }
  // The map read at start on firmware f, the record of b placed in host
  // memory, and an empty RAM list with this limit.
  void place_record(Platform_generic &b, Fake_firmware &f, unsigned long long ram_limit) {
    protect_firmware_memory(&f.boot_services, &own);
    unsigned long long begin = reinterpret_cast<uintptr_t>(ram);
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    ram_list.add(Region(begin, begin + ram_size - 1, ".ram", Region::Ram));
    Internal_module_list list;
    b.add_internal_modules(list);
    ASSERT_EQ(list.count, 1u);
    list.first->fill_entry(&entry);
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", ram_limit);
  }
  unsigned char *record() { return board.handover_record(); }
  bool mask_issued() const {
    return std::any_of(fake_cpu.ops.begin(), fake_cpu.ops.end(),
                       [](Fake_cpu::Op const &o) { return o.what == "mask"; });
  }

  static constexpr size_t ram_size = 64 * 1024;
  Fake_firmware fw;
  Efi_own_image own;
  Platform_generic board{&efi_state, &console};
  unsigned char *ram = nullptr;
  q9util_q9mod_entry entry{};
  Platform_arm::Final_memory final;
};

TEST_F(Generic_exit_test, TheRecordIsARootRegionOfItsOwnWithItsFixedFields) {
  boot_up_to_the_start();
  unsigned long long begin = reinterpret_cast<uintptr_t>(ram);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(entry.start, begin) << "the lowest free pages";
  EXPECT_EQ(entry.end - entry.start, record_size) << "the entry covers the whole record";
  Region const *r = regions_list.begin();
  ASSERT_EQ(regions_list.end() - r, 1);
  EXPECT_STREQ(r->name(), ".uefi");
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->sub_type(), 7u);
  EXPECT_EQ(r->begin(), begin);
  EXPECT_EQ(r->end(), begin + record_size - 1);
  EXPECT_EQ(le_read32(record() + handover::off_magic), handover::magic);
  EXPECT_EQ(le_read32(record() + handover::off_psci), uint32_t(handover::Psci_smc))
      << "nothing names a conduit: the one of last resort";
  EXPECT_EQ(le_read64(record() + handover::off_system_table),
            reinterpret_cast<uintptr_t>(&fw.system_table));
  EXPECT_EQ(le_read64(record() + handover::off_image_handle),
            reinterpret_cast<uintptr_t>(fw.image_handle));
  EXPECT_EQ(le_read32(record() + handover::off_map_room), record_size - handover::header_size);
}

TEST_F(Generic_exit_test, TheRecordWithoutRoomStopsTheBoot) {
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
  unsigned long long begin = reinterpret_cast<uintptr_t>(ram);
  ram_list.add(Region(begin, begin + record_size - page - 1, ".ram", Region::Ram));  // a page short
  Internal_module_list list;
  board.add_internal_modules(list);
  EXPECT_REBOOT(list.first->fill_entry(&entry));
  EXPECT_NE(output().find("fatal: could not find free RAM for the firmware's record: 36864 bytes"),
            std::string::npos)
      << output();
}

TEST_F(Generic_exit_test, TheExitComesLastThenInterruptsAreMaskedAndNothingIsPrinted) {
  boot_up_to_the_start();
  ASSERT_TRUE(board.leave_firmware(&final));
  EXPECT_EQ(fw.calls, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  EXPECT_TRUE(fw.boot_services_left);
  EXPECT_EQ(fw.calls_after_exit, 0u);
  ASSERT_EQ(fake_cpu.ops.size(), 1u);
  EXPECT_EQ(fake_cpu.ops[0].what, "mask");
  EXPECT_EQ(get_console_device(), nullptr) << "no console once the firmware is gone";
  printf("after the exit\n");
  set_console_device(&console);
  EXPECT_EQ(output(), "") << "nothing printed, not even through a console of the loader's";
  EXPECT_EQ(le_read32(record() + handover::off_flags),
            handover::F_boot_services_left | handover::F_map_final);
  EXPECT_EQ(le_read64(record() + handover::off_map_size), fw.memory_map.size() * 48);
}

TEST_F(Generic_exit_test, TheFinalMapGivesTheKernelsRamAndAreas) {
  struct Case {
    const char *name;
    bool keep;
    std::vector<Area> ram, areas;
  };
  const Case cases[] = {
      // Boot-services memory and the shell's loader data are RAM once the
      // firmware is gone; uncached and specific-purpose memory is neither.
      {"left",
       false,
       {{0x40000000, 0x4010ffff, 0}, {0x40150000, 0x401fffff, 0}, {0x40220000, 0x403fffff, 0}},
       {{0x40110000, 0x4011ffff, RT},
        {0x40120000, 0x4012ffff, ACPI},
        {0x40130000, 0x4013ffff, NVS},
        {0x40140000, 0x4014ffff, RES}}},
      {"kept",
       true,
       {{0x40000000, 0x400fffff, 0}, {0x40150000, 0x401fffff, 0}, {0x40230000, 0x403fffff, 0}},
       {{0x40100000, 0x4010ffff, BOOT},
        {0x40110000, 0x4011ffff, RT},
        {0x40120000, 0x4012ffff, ACPI},
        {0x40130000, 0x4013ffff, NVS},
        {0x40140000, 0x4014ffff, RES},
        {0x40220000, 0x4022ffff, BOOT}}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    Fake_firmware fresh;
    give_machine(fresh);
    efi_state.system_table = &fresh.system_table;
    efi_state.image_handle = fresh.image_handle;
    Platform_generic b{&efi_state, &console};
    b.keep_boot_services = c.keep;
    reset_firmware_regions();
    place_record(b, fresh, ~0ull);
    b.setup_ram();
    EXPECT_EQ(areas_of(&ram_list), c.ram) << "the RAM at start says the same";
    fresh.calls.clear();
    fake_cpu.ops.clear();
    b.before_final_regions();  // as the boot calls it, before its last lines
    std::vector<Area> listed;
    for (Region const &r : regions_list)
      if (r.type() == Region::Arch) listed.push_back({r.begin(), r.end(), r.sub_type()});
    EXPECT_EQ(listed, c.keep ? c.areas : std::vector<Area>{})
        << "kept: the areas of now in the final regions list";
    ASSERT_TRUE(b.leave_firmware(&final));
    set_console_device(&console);
    EXPECT_EQ(areas_of(final.ram), c.ram);
    EXPECT_EQ(areas_of(final.areas), c.areas);
    EXPECT_EQ(fresh.boot_services_left, !c.keep);
    EXPECT_EQ(mask_issued(), !c.keep) << "interrupts as the firmware left them when kept";
    const std::vector<std::string> kept_calls = {"GetMemoryMap"},
                                   left_calls = {"GetMemoryMap", "ExitBootServices"};
    EXPECT_EQ(fresh.calls, c.keep ? kept_calls : left_calls);
    EXPECT_EQ(le_read32(b.handover_record() + handover::off_flags),
              c.keep ? 0u : uint32_t(handover::F_boot_services_left | handover::F_map_final));
    EXPECT_EQ(le_read64(b.handover_record() + handover::off_map_size), fresh.memory_map.size() * 48)
        << "the map is handed over either way";
  }
}

// With the boot services kept, the map before_final_regions read is the
// final one: the firmware is left with it, not with a second reading of the
// record (here made unreadable in between); without that reading the
// record is read when the firmware is left.
TEST_F(Generic_exit_test, KeptBootServicesReadTheFinalMapOnce) {
  for (bool read_before : {false, true}) {
    SCOPED_TRACE(read_before ? "read for the final regions" : "not read before");
    TearDown();
    SetUp();
    board.keep_boot_services = true;
    boot_up_to_the_start();
    if (read_before) {
      board.before_final_regions();
    } else {
      ASSERT_TRUE(efi_record_current_map(&fw.boot_services, record()));
    }
    std::vector<Area> ram = areas_of(&ram_list);
    unsigned char *map_size = record() + handover::off_map_size;
    unsigned long long recorded = le_read64(map_size);
    le_write64(map_size, 0);
    EXPECT_EQ(board.leave_firmware(&final), read_before);
    le_write64(map_size, recorded);
    if (!read_before) {
      ASSERT_TRUE(board.leave_firmware(&final));
    }
    EXPECT_EQ(areas_of(final.ram), ram);
    EXPECT_EQ(areas_of(final.areas).back(), (Area{0x40220000, 0x4022ffff, BOOT}))
        << "the shell's loader data";
  }
}

TEST_F(Generic_exit_test, WhatTheFirmwareTookSinceTheStartIsNoLongerRam) {
  boot_up_to_the_start();
  // A runtime driver took pages of free memory during the boot.
  EFI_PHYSICAL_ADDRESS at = 0x40000000;
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 0x10, &at),
            EFI_SUCCESS);
  ASSERT_TRUE(board.leave_firmware(&final));
  EXPECT_EQ(areas_of(final.ram).front(), (Area{0x40010000, 0x4010ffff, 0}));
  EXPECT_EQ(areas_of(final.areas).front(), (Area{0x40000000, 0x4000ffff, RT}));
}

TEST_F(Generic_exit_test, RamTheUserGaveAndAnRamLimitStayWhatTheyWere) {
  boot_up_to_the_start(false);
  ASSERT_TRUE(board.leave_firmware(&final));
  EXPECT_EQ(final.ram, &ram_list) << "-mem=: the user's RAM is the RAM";
  EXPECT_EQ(areas_of(final.areas).size(), 4u) << "the firmware's areas are where they are";

  TearDown();
  SetUp();
  boot_up_to_the_start(true, 0x150000);  // -maxmem: the first 1 MiB and 320 KiB
  ASSERT_TRUE(board.leave_firmware(&final));
  EXPECT_EQ(areas_of(final.ram),
            (std::vector<Area>{{0x40000000, 0x4010ffff, 0}, {0x40150000, 0x4018ffff, 0}}));
}

// After a refused exit only the map and the exit may be asked of the
// firmware: with the firmware's console as the console, nothing more is
// printed through it (no output, no key awaited) and the reset follows.
TEST_F(Generic_exit_test, AFirmwareThatNeverLetsGoStopsTheBootWithoutItsConsole) {
  boot_up_to_the_start();
  fw.key_never_matches = true;
  set_console_device(&efi_console);
  fw.output_strings.clear();
  fw.calls.clear();
  EXPECT_REBOOT(board.leave_firmware(&final));
  EXPECT_TRUE(fw.output_strings.empty());
  auto first_exit = std::find(fw.calls.begin(), fw.calls.end(), "ExitBootServices");
  ASSERT_NE(first_exit, fw.calls.end());
  for (auto c = first_exit; c != fw.calls.end(); ++c)
    EXPECT_TRUE(*c == "GetMemoryMap" || *c == "ExitBootServices" || *c == "ResetSystem") << *c;
  EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "ExitBootServices"), 4);
  EXPECT_FALSE(mask_issued());
  EXPECT_FALSE(fw.boot_services_left);
  EXPECT_EQ(le_read32(record() + handover::off_flags), 0u);
}

TEST_F(Generic_exit_test, AMapLargerThanTheRecordAtTheExitStopsTheBoot) {
  boot_up_to_the_start();
  for (unsigned i = 0; i < 800; ++i)
    fw.add_memory(EfiReservedMemoryType, 0x80000000 + i * 2 * page, 1);
  EXPECT_REBOOT(board.leave_firmware(&final));
  EXPECT_NE(output().find("fatal: the firmware's final memory map does not fit its record "
                          "(status 8000000000000005): its boot services stay"),
            std::string::npos)
      << output();
  EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "ExitBootServices"), 0);
}

TEST_F(Generic_exit_test, WithoutARecordTheFirmwareIsNotTouched) {
  EXPECT_FALSE(board.leave_firmware(&final));
  EXPECT_TRUE(fw.calls.empty());
  EXPECT_TRUE(fake_cpu.ops.empty());
}

// The first reading knows the loader's image; loader memory elsewhere is
// another program's.
TEST_F(Generic_exit_test, AnotherProgramsLoaderMemoryIsNeitherFreeNorClaimable) {
  protect_firmware_memory(&fw.boot_services, &own);
  ASSERT_EQ(efi_foreign_memory.count, 1u);
  EXPECT_EQ(efi_foreign_memory.ranges[0].first, 0x40220000u);
  EXPECT_EQ(efi_foreign_memory.ranges[0].last, 0x4022ffffu);
  EXPECT_NE(find_known_firmware_range(Region(0x40220000, 0x40220fff)), nullptr);
  EXPECT_EQ(find_known_firmware_range(Region(0x40230000, 0x4023ffff)), nullptr) << "our image";
  EXPECT_NE(find_known_firmware_range(Region(0x40200000, 0x40200fff)), nullptr) << "uncached";
  EXPECT_NE(find_known_firmware_range(Region(0x40210000, 0x40210fff)), nullptr)
      << "specific-purpose";
  EXPECT_EQ(find_known_firmware_range(Region(0x40240000, 0x403fffff)), nullptr);

  // A claim the firmware refuses is taken by the map: the shell's pages are not ours.
  install_efi_claims(&fw.boot_services);
  EXPECT_REBOOT(claim_memory(0x40220000, 0x40220fff, Claim_use::Data));
  EXPECT_NE(output().find("fatal: could not claim 40220000-40220fff from the firmware"),
            std::string::npos)
      << output();
  clear_output();
  claim_memory(0x40230000, 0x40230fff, Claim_use::Data);  // our image's own pages
  EXPECT_EQ(output(), "");
  set_memory_claims(nullptr);
}

// Past the room, kept ranges join (efi_memory_map_test.cc says how): the
// last one is kept all the same.
TEST_F(Generic_exit_test, ForeignRangesPastTheirRoomAreProtectedAndKept) {
  for (unsigned count : {unsigned(Efi_foreign_slots), Efi_foreign_slots + 1u}) {
    SCOPED_TRACE(count);
    reset_firmware_regions();
    fw.memory_map.clear();
    for (unsigned i = 0; i < count; ++i) {
      fw.add_memory(EfiLoaderData, 0x40000000 + i * 2 * page, 1);
      fw.add_memory(EfiConventionalMemory, 0x40001000 + i * 2 * page, 1);
    }
    protect_firmware_memory(&fw.boot_services, &own);
    EXPECT_EQ(efi_foreign_memory.count, unsigned(Efi_foreign_slots));
    unsigned long long last = 0x40000000 + (count - 1) * 2 * page;  // the last one's page
    EXPECT_TRUE(efi_foreign_memory.overlaps(last, last + page - 1));
    EXPECT_NE(find_known_firmware_range(Region(last, last + page - 1)), nullptr)
        << "protected all the same";
  }
}

TEST_F(Generic_exit_test, WithoutALoadedImageRecordNoLoaderMemoryIsForeign) {
  Efi_own_image unknown;
  protect_firmware_memory(&fw.boot_services, &unknown);
  EXPECT_EQ(efi_foreign_memory.count, 0u);
  EXPECT_EQ(find_known_firmware_range(Region(0x40220000, 0x4023ffff)), nullptr);
  // Later readings (after claims) never add foreign memory.
  protect_firmware_memory(&fw.boot_services, &own);
  protect_firmware_memory(&fw.boot_services);
  EXPECT_EQ(efi_foreign_memory.count, 1u);
}

TEST_F(Generic_exit_test, TheLoadedImageRecordGivesTheImagesPages) {
  fw.give_loaded_image(0x40230800, 0xf800);  // not page-aligned
  efi_init(efi_state, fw.image_handle, &fw.system_table);
  set_console_device(&console);
  EXPECT_EQ(efi_state.own_image.first, 0x40230000u);
  EXPECT_EQ(efi_state.own_image.last, 0x4023ffffu);
  EXPECT_EQ(efi_foreign_memory.count, 1u) << "the shell's loader data";
  Fake_firmware none;
  none.memory_map = fw.memory_map;
  efi_init(efi_state, none.image_handle, &none.system_table);
  set_console_device(&console);
  EXPECT_EQ(efi_state.own_image.last, 0u) << "no record: not known";
  EXPECT_EQ(efi_foreign_memory.count, 0u);
}

}  // namespace
