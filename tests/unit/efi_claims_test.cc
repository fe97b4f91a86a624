// Claims through the boot services: one AllocatePages at the address when
// the firmware gives the range, the firmware's map consulted when it does
// not, RAM the map does not know noted once, a refusal of free memory
// fatal, and execute protection lifted where the firmware offers it.
#include <gtest/gtest.h>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "pkg/bootstrap/server/src/mem_manager.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_claims.h"
#include "support/loader_test.h"

namespace {

// Checks how claim_memory behaves once the UEFI handler is installed. Each test describes RAM in a
// fake firmware's map, claims ranges and then looks at the recorded AllocatePages calls, the page
// types left in the map and the console output. Claims and the list of firmware ranges are global
// state, so the fixture installs the handler before a test and takes both down afterwards. A claim
// also makes the range list stale, and the next lookup or placement reads the map again.
constexpr EFI_PHYSICAL_ADDRESS Ram = 0x40000000;
constexpr UINT64 Ram_pages = 0x1000;  // 16 MiB
constexpr unsigned long long Page = 4096;

class Efi_claims_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    // Claims go to the boot services installed last; tests that build a second firmware install
    // again for that reason.
    install_efi_claims(&fw.boot_services);
  }
  void TearDown() override {
    // The fake firmware dies with the fixture, so the handler that uses it has to go first.
    set_memory_claims(nullptr);
    reset_firmware_regions();
    Loader_test::TearDown();
  }

  Fake_firmware fw;
};

TEST_F(Efi_claims_test, FreeMemoryIsOneAllocationAtItsAddressOfWholePagesOfTheUsesType) {
  fw.add_memory(EfiConventionalMemory, Ram, Ram_pages);
  // The end is inclusive. The start is rounded down to 0x2000, and 0x2000 to 0x4fff makes three
  // pages.
  claim_memory(Ram + 0x2010, Ram + 0x4fff, Claim_use::Code);  // three pages, the first not whole
  // Start equal to end is a claim of one byte, which still takes a whole page.
  claim_memory(Ram + 0x10000, Ram + 0x10000, Claim_use::Data);
  ASSERT_EQ(fw.allocate_calls.size(), 2u);
  EXPECT_EQ(fw.allocate_calls[0].how, AllocateAddress);
  EXPECT_EQ(fw.allocate_calls[0].address, Ram + 0x2000);
  EXPECT_EQ(fw.allocate_calls[0].pages, 3u);
  EXPECT_EQ(fw.allocate_calls[0].type, EfiLoaderCode);
  EXPECT_EQ(fw.allocate_calls[1].address, Ram + 0x10000);
  EXPECT_EQ(fw.allocate_calls[1].pages, 1u);
  EXPECT_EQ(fw.allocate_calls[1].type, EfiLoaderData);
  EXPECT_EQ(fw.type_at(Ram + 0x4000), EfiLoaderCode);
  EXPECT_EQ(fw.type_at(Ram + 0x10000), EfiLoaderData);
  EXPECT_EQ(output(), "");
}

TEST_F(Efi_claims_test, PagesTheFirmwareTookSinceTheStartAreProtectedAfterAClaim) {
  fw.add_memory(EfiConventionalMemory, Ram, 0x100);
  fw.add_memory(EfiBootServicesData, Ram + 0x100 * Page, 2);  // its records, grown by a claim
  reset_firmware_regions();
  claim_memory(Ram, Ram + 0xfff, Claim_use::Data);
  // Nobody claimed these pages: they are found because the lookup reads the map again after the
  // claim.
  EXPECT_TRUE(find_firmware_range(Region(Ram + 0x100 * Page, Ram + 0x100 * Page)));
  EXPECT_FALSE(find_firmware_range(Region(Ram, Ram + 0xfff))) << "the claim is the loader's";
  EXPECT_EQ(output(), "");
}

TEST_F(Efi_claims_test, ClaimsInARowShareOneReadingOfTheMapMadeWhenTheRangesAreNextConsulted) {
  fw.add_memory(EfiConventionalMemory, Ram, Ram_pages);
  // The tests compare against this count, so map readings made earlier do not matter.
  unsigned before = fw.memory_map_calls;
  claim_memory(Ram, Ram + 0xfff, Claim_use::Code);
  claim_memory(Ram + 0x10000, Ram + 0x10fff, Claim_use::Data);
  claim_memory(Ram + 0x20000, Ram + 0x20fff, Claim_use::Data);
  EXPECT_EQ(fw.memory_map_calls, before) << "no reading while only claims follow claims";

  // The firmware took pages for its records meanwhile: the next placement
  // sees them, and keeps clear of them.
  fw.memory_map.clear();
  // Takes the first 0x40 pages, including those just claimed, so a placement that used an old
  // reading would land on them.
  fw.add_memory(EfiBootServicesData, Ram, 0x40);
  fw.add_memory(EfiConventionalMemory, Ram + 0x40 * Page, Ram_pages - 0x40);
  Region ram_slots[2], region_slots[2];
  Region_list ram(ram_slots, ram_slots + 2, "RAM"), regions(region_slots, region_slots + 2, "regions");
  ram.add(Region(Ram, Ram + Ram_pages * Page - 1, ".ram", Region::Ram));
  Mem_manager placement{&ram, &regions, &firmware_list};
  // Searches from the start of RAM, so the first free page is the one right after the firmware's
  // 0x40 pages.
  unsigned long long placed = placement.find_free_ram(Page, Ram, Ram + Ram_pages * Page - 1);
  EXPECT_EQ(fw.memory_map_calls, before + 1);
  EXPECT_EQ(placed, Ram + 0x40 * Page);

  find_firmware_range(Region(Ram, Ram));
  EXPECT_EQ(fw.memory_map_calls, before + 1) << "one reading serves until the next claim";
  // Makes the list stale again. The claim itself needs no map, as its single allocation succeeds;
  // the lookup below accounts for the second reading.
  claim_memory(Ram + 0x50 * Page, Ram + 0x50 * Page, Claim_use::Data);
  EXPECT_TRUE(find_firmware_range(Region(Ram, Ram)));
  EXPECT_EQ(fw.memory_map_calls, before + 2);
}

TEST_F(Efi_claims_test, PagesTheLoaderAlreadyOwnsAreKeptAndOnlyTheFreeRestIsTaken) {
  // The loader's image, and a page an earlier claim took, beside free memory.
  fw.add_memory(EfiConventionalMemory, Ram, 0x10);
  fw.add_memory(EfiLoaderCode, Ram + 0x10 * Page, 0x10);
  fw.add_memory(EfiConventionalMemory, Ram + 0x20 * Page, 0x10);
  // Pages 0x8 to 0x17: allocating the whole range fails because 0x10 and up belong to the loader,
  // so only 0x8 to 0xf, eight pages, are allocated in a second call.
  claim_memory(Ram + 0x8 * Page, Ram + 0x18 * Page - 1, Claim_use::Data);
  // Pages 0x17 to 0x21: up to 0x1f they are the loader's already, which leaves 0x20 and 0x21 to
  // allocate.
  claim_memory(Ram + 0x17 * Page, Ram + 0x22 * Page - 1, Claim_use::Data);
  ASSERT_EQ(fw.allocate_calls.size(), 4u);
  EXPECT_TRUE(EFI_ERROR(fw.allocate_calls[0].status));
  EXPECT_EQ(fw.allocate_calls[1].address, Ram + 0x8 * Page);
  EXPECT_EQ(fw.allocate_calls[1].pages, 8u);
  EXPECT_TRUE(EFI_ERROR(fw.allocate_calls[2].status));
  EXPECT_EQ(fw.allocate_calls[3].address, Ram + 0x20 * Page);
  EXPECT_EQ(fw.allocate_calls[3].pages, 2u);
  EXPECT_EQ(fw.allocate_calls[3].status, EFI_SUCCESS);
  EXPECT_EQ(fw.type_at(Ram + 0x8 * Page), EfiLoaderData);
  // A page that was already the loader's keeps its type, although the claim asked for data.
  EXPECT_EQ(fw.type_at(Ram + 0x10 * Page), EfiLoaderCode);
  EXPECT_EQ(output(), "");
}

// Large servers report hundreds of descriptors; the fallback reads them all.
TEST_F(Efi_claims_test, APartialClaimWorksWithAMapOfSeveralHundredEntries) {
  const unsigned pairs = 300;  // 600 descriptors, 28,800 bytes at 48 each
  // Neighbouring descriptors differ in type, so the map stays fragmented.
  for (unsigned i = 0; i < pairs; ++i) {
    fw.add_memory(EfiRuntimeServicesData, Ram + 2 * i * Page, 1);
    fw.add_memory(EfiConventionalMemory, Ram + (2 * i + 1) * Page, 1);
  }
  // The loader's own image, which the firmware will not hand out again.
  fw.add_memory(EfiLoaderCode, Ram + 2 * pairs * Page, 1);
  fw.add_memory(EfiConventionalMemory, Ram + (2 * pairs + 1) * Page, 1);
  // Guards the premise of the test: 602 descriptors of 48 bytes are 28,896 bytes, well over 16
  // KiB.
  ASSERT_GT(fw.memory_map.size() * fw.descriptor_size, 16u * 1024);
  // One page of the loader and one free page, so the single allocation fails and the claim has to
  // look in the map.
  claim_memory(Ram + 2 * pairs * Page, Ram + (2 * pairs + 2) * Page - 1, Claim_use::Data);
  EXPECT_EQ(fw.type_at(Ram + (2 * pairs + 1) * Page), EfiLoaderData);
  EXPECT_EQ(output(), "");
}

TEST_F(Efi_claims_test, RamTheMapDoesNotDescribeIsUsedUnclaimedWithOneNoteForTheBoot) {
  fw.add_memory(EfiConventionalMemory, Ram, 0x10);
  // Up to the end of the map and beyond, then wholly beyond.
  claim_memory(Ram + 0xe * Page, Ram + 0x14 * Page - 1, Claim_use::Code);
  // Adds the third allocation call, which fails like the first, but no second note.
  claim_memory(Ram + 0x100 * Page, Ram + 0x101 * Page - 1, Claim_use::Data);
  // The first claim makes two calls: pages 0xe to 0x13 fail as a whole, then 0xe and 0xf succeed.
  // The four pages from 0x10 on are the range in the note.
  ASSERT_EQ(fw.allocate_calls.size(), 3u);
  EXPECT_EQ(fw.allocate_calls[1].address, Ram + 0xe * Page);
  EXPECT_EQ(fw.allocate_calls[1].pages, 2u);
  EXPECT_EQ(fw.type_at(Ram + 0xf * Page), EfiLoaderCode);
  EXPECT_EQ(output(), crlf("  Note: the firmware's memory map does not describe 40010000-40013fff; such RAM is "
                           "written unclaimed.\n"));
}

// In the first case the map says free but the allocation is made to fail with out of resources,
// status 9. In the second the fake goes by its map, and pages of boot services data give not
// found, status 14, printed as e.
TEST_F(Efi_claims_test, MemoryTheFirmwareRefusesIsFatalWithTheRangeAndTheStatus) {
  struct Case {
    const char *what;
    UINT32 type;                   // of the map at the claim
    EFI_STATUS allocate_status;    // what AllocatePages answers
    const char *message;
  } cases[] = {
      {"free but refused", EfiConventionalMemory, EFI_OUT_OF_RESOURCES,
       "fatal: could not claim 40002000-40003fff from the firmware (status 8000000000000009)"},
      {"the firmware's own", EfiBootServicesData, EFI_SUCCESS,
       "fatal: could not claim 40002000-40003fff from the firmware (status 800000000000000e)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new firmware for each case, so the map and the forced status of one do not leak into the
    // next.
    Fake_firmware f;
    install_efi_claims(&f.boot_services);
    f.add_memory(EfiConventionalMemory, Ram, 2);
    f.add_memory(c.type, Ram + 2 * Page, 2);
    f.allocate_status = c.allocate_status;
    clear_output();
    console.keys.push_back('k');
    EXPECT_REBOOT(claim_memory(Ram + 2 * Page, Ram + 4 * Page - 1, Claim_use::Code));
    EXPECT_EQ(output(), panic_text(c.message));
  }
}

TEST_F(Efi_claims_test, ExecuteProtectionOfClaimedCodeIsLiftedWhereTheFirmwareOffersIt) {
  fw.add_memory(EfiConventionalMemory, Ram, Ram_pages);
  fw.offer_memory_attributes();
  // Pairs of base and length. The second pair covers the data claim, so its lack of attribute
  // calls is not due to memory that was executable anyway.
  fw.execute_never = {{Ram, 0x3000}, {Ram + 0x10000, 0x3000}};
  claim_memory(Ram + 0x10000, Ram + 0x10000 + 0x2fff, Claim_use::Data);
  EXPECT_TRUE(fw.attribute_calls.empty()) << "data stays as the firmware maps it";
  claim_memory(Ram, Ram + 0x2fff, Claim_use::Code);
  // The attributes are read first and cleared only where execution is blocked; the clear covers
  // the three claimed pages, 0x3000 bytes.
  ASSERT_EQ(fw.attribute_calls.size(), 2u);
  EXPECT_EQ(fw.attribute_calls[0].what, "get");
  EXPECT_EQ(fw.attribute_calls[1].what, "clear");
  EXPECT_EQ(fw.attribute_calls[1].base, Ram);
  EXPECT_EQ(fw.attribute_calls[1].length, 0x3000u);
  EXPECT_EQ(fw.attribute_calls[1].attributes, UINT64(EFI_MEMORY_XP));

  // Executable already: asked, left alone.
  fw.attribute_calls.clear();
  claim_memory(Ram + 0x20000, Ram + 0x20fff, Claim_use::Code);
  ASSERT_EQ(fw.attribute_calls.size(), 1u);
  EXPECT_EQ(fw.attribute_calls[0].what, "get");
  EXPECT_EQ(output(), "");
}

TEST_F(Efi_claims_test, AFailedLiftIsReportedAndWithoutTheProtocolNothingIsAsked) {
  fw.add_memory(EfiConventionalMemory, Ram, Ram_pages);
  // This firmware does not offer the attribute protocol, and the claim of code goes through
  // without it.
  claim_memory(Ram, Ram + 0xfff, Claim_use::Code);
  EXPECT_TRUE(fw.attribute_calls.empty());

  Fake_firmware f;
  install_efi_claims(&f.boot_services);
  f.add_memory(EfiConventionalMemory, Ram, Ram_pages);
  f.offer_memory_attributes();
  f.execute_never = {{Ram, Page}};
  // Only the clear fails. The claim still succeeds, and the outcome is a warning and not a fatal
  // error.
  f.clear_status = EFI_ACCESS_DENIED;
  claim_memory(Ram, Ram + 0xfff, Claim_use::Code);
  EXPECT_EQ(output(), crlf("  WARNING: 40000000-40000fff may stay non-executable (status 800000000000000f).\n"));
}

}  // namespace
