// The firmware layer's part in protecting what the loader runs on: efi_init
// switches the firmware watchdog off, protects the loader's stack and reads
// the memory map once; every range the map does not report as free becomes
// firmware memory. Maps that cannot be read leave a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_memory_map.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_ram_map.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/region_list.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/support.h"
#include "support/loader_test.h"

namespace {

// Feeds made-up memory maps to the code that records which memory the firmware occupies, then
// compares the resulting range list and the printed warnings. The list is global, so it is emptied
// around each test. Ranges come out sorted, with touching ones joined, whatever the order of the
// descriptors. The second fixture runs the whole of efi_init on the same fake firmware and also
// checks the watchdog and the loader's stack. This text is the second line of the warning for each
// map that cannot be used.
const char not_protected[] =
    "  the firmware's memory is not protected from placements and presetting.\r\n";

// Both ends are inclusive, as in Region, so one page at 0x1000 is 0x1000 to 0x1fff.
struct Span {
  unsigned long long begin, end;
  bool operator==(Span const &o) const { return begin == o.begin && end == o.end; }
};

std::ostream &operator<<(std::ostream &os, Span const &s) {
  return os << std::hex << "[" << s.begin << ", " << s.end << "]";
}

class Efi_memory_map_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    reset_firmware_regions();
  }
  void TearDown() override {
    reset_firmware_regions();
    efi_foreign_memory.count = 0;
    Loader_test::TearDown();
  }

  // Copies the ranges in list order, so comparing with a vector checks the sorting too.
  std::vector<Span> firmware() {
    std::vector<Span> spans;
    for (Region const &r : firmware_list) spans.push_back({r.begin(), r.end()});
    return spans;
  }

  Fake_firmware fw;
};

TEST_F(Efi_memory_map_test, OnlyConventionalMemoryAndTheLoadersOwnAreFree) {
  const UINT32 free_types[] = {EfiConventionalMemory, EfiLoaderCode, EfiLoaderData};
  // Runs past the types named in this test on purpose: a type that is not one of the three free
  // ones counts as in use.
  for (UINT32 type = 0; type < 20; ++type) {
    bool free = std::find(std::begin(free_types), std::end(free_types), type) != std::end(free_types);
    EXPECT_EQ(efi_memory_is_free(type), free) << "type " << type;
  }
  EXPECT_FALSE(efi_memory_is_free(0x80000000u)) << "firmware's own types are in use";
}

TEST_F(Efi_memory_map_test, InUseRangesAreProtectedAtAnyDescriptorSize) {
  // The stride comes from the firmware and can exceed the 40 bytes of the standard descriptor;
  // code that stepped by its own structure size would misread the larger two.
  for (UINTN size : {UINTN(40), UINTN(48), UINTN(64)}) {
    SCOPED_TRACE(size);
    reset_firmware_regions();
    fw.memory_map.clear();
    fw.memory_map_calls = 0;
    fw.descriptor_size = size;
    fw.add_memory(EfiConventionalMemory, 0x0, 0x100);
    fw.add_memory(EfiBootServicesCode, 0x100000, 0x10);
    // The code ends at 0x10ffff and this begins at 0x110000; 0x20 pages more bring the joined
    // range to 0x12ffff.
    fw.add_memory(EfiBootServicesData, 0x110000, 0x20);  // touches the code: one range
    fw.add_memory(EfiLoaderCode, 0x200000, 0x40);
    fw.add_memory(EfiRuntimeServicesData, 0x300000, 1);
    fw.add_memory(EfiACPIMemoryNVS, 0x400000, 2);
    fw.add_memory(EfiMemoryMappedIO, 0x9000000, 0x1000);
    // With zero pages, an inclusive end would lie below the start, so the entry has to be dropped.
    fw.add_memory(EfiReservedMemoryType, 0x500000, 0);  // empty: nothing
    clear_output();
    protect_firmware_memory(&fw.boot_services);
    // One call is enough, with no earlier call to ask for the size.
    EXPECT_EQ(fw.memory_map_calls, 1u);
    EXPECT_EQ(firmware(), (std::vector<Span>{{0x100000, 0x12ffff},
                                              {0x300000, 0x300fff},
                                              {0x400000, 0x401fff},
                                              {0x9000000, 0x9ffffff}}));
    EXPECT_EQ(output(), "");
  }
}

// Free by type is not enough: the loader places only in cacheable
// write-back memory that is not set aside for a purpose of its own.
TEST_F(Efi_memory_map_test, OnlyWriteBackGeneralPurposeMemoryIsFree) {
  struct Case {
    UINT32 type;
    UINT64 attributes;
    bool free;
  };
  const Case cases[] = {
      {EfiConventionalMemory, EFI_MEMORY_WB, true},
      {EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_XP, true},
      {EfiConventionalMemory, EFI_MEMORY_UC, false},
      {EfiConventionalMemory, EFI_MEMORY_WT | EFI_MEMORY_WC, false},
      {EfiConventionalMemory, 0, false},
      {EfiConventionalMemory, EFI_MEMORY_WB | Efi_memory_sp, false},
      {EfiLoaderData, EFI_MEMORY_WB, true},
      {EfiLoaderData, EFI_MEMORY_UC, false},
      {EfiBootServicesData, EFI_MEMORY_WB, false},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " attributes " << std::hex
                                      << c.attributes);
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = c.type;
    d.NumberOfPages = 1;
    d.Attribute = c.attributes;
    EXPECT_EQ(efi_descriptor_is_free(d), c.free);
    reset_firmware_regions();
    fw.memory_map.clear();
    fw.add_memory(c.type, 0x40000000, 1, c.attributes);
    protect_firmware_memory(&fw.boot_services);
    EXPECT_EQ(firmware().empty(), c.free);
  }
}

TEST_F(Efi_memory_map_test, DescriptorPastTheTopIsReportedAndSkipped) {
  // Its last byte is the highest address, which still fits and must be kept.
  fw.add_memory(EfiBootServicesData, 0xfffffffffffff000ull, 1);  // ends at the very top
  // 0x20 pages are 0x20000 bytes but only 0x10000 remain below the top, so the end would wrap
  // around.
  fw.add_memory(EfiBootServicesData, 0xffffffffffff0000ull, 0x20);
  fw.add_memory(EfiRuntimeServicesCode, 0x1000, 1);
  protect_firmware_memory(&fw.boot_services);
  // The entry added last comes first, since the list is sorted by address.
  EXPECT_EQ(firmware(), (std::vector<Span>{{0x1000, 0x1fff}, {0xfffffffffffff000ull, ~0ull}}));
  EXPECT_EQ(output(), "  WARNING: firmware memory map entry at ffffffffffff0000 with 32 pages ignored.\r\n");
}

// The first case has one descriptor more than the buffer holds at 48 bytes each. The second fails
// outright and leaves the descriptor size at 0. In the third the call succeeds, but 24 bytes
// cannot hold a 40-byte descriptor, so success alone is not accepted.
TEST_F(Efi_memory_map_test, MapsThatCannotBeReadProtectNothingAndSayWhy) {
  struct Case {
    const char *what;
    unsigned descriptors;
    UINTN descriptor_size;
    EFI_STATUS status;
    std::string message;
  } cases[] = {
      {"too large", Efi_memory_map_size / 48 + 1, 48, EFI_SUCCESS,
       "  WARNING: the firmware's memory map needs " + std::to_string((Efi_memory_map_size / 48 + 1) * 48) +
           " bytes, the loader has room for " + std::to_string(Efi_memory_map_size) + ":\r\n"},
      {"error", 4, 48, EFI_UNSUPPORTED,
       "  WARNING: no usable memory map from the firmware (status 8000000000000003, descriptor size 0):\r\n"},
      {"descriptors too small", 4, 24, EFI_SUCCESS,
       "  WARNING: no usable memory map from the firmware (status 0, descriptor size 24):\r\n"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware_regions();
    fw.memory_map.clear();
    // One page in every two, so the entries do not touch.
    for (unsigned i = 0; i < c.descriptors; ++i) fw.add_memory(EfiBootServicesData, 0x1000 + 0x2000ull * i, 1);
    fw.descriptor_size = c.descriptor_size;
    fw.memory_map_status = c.status;
    fw.memory_map_calls = 0;
    clear_output();
    protect_firmware_memory(&fw.boot_services);
    EXPECT_EQ(output(), c.message + not_protected);
    // An unusable map leaves the list empty rather than partly filled.
    EXPECT_TRUE(firmware().empty());
    EXPECT_EQ(fw.memory_map_calls, 1u) << "read once, never retried";
  }
}

// The counterpart of the case that is too large: a full buffer is still valid. The pages follow
// one another without gaps, so the many descriptors end up as one range.
TEST_F(Efi_memory_map_test, MapThatFillsTheBufferExactlyIsRead) {
  fw.descriptor_size = 64;
  for (unsigned i = 0; i < Efi_memory_map_size / 64; ++i) fw.add_memory(EfiBootServicesData, 0x1000ull * i, 1);
  protect_firmware_memory(&fw.boot_services);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(firmware(), (std::vector<Span>{{0, 0x1000ull * (Efi_memory_map_size / 64) - 1}}));
}

// A map more fragmented than the list has slots loses no protected byte:
// ranges join their neighbours, gaps included.
TEST_F(Efi_memory_map_test, MoreSeparateRangesThanSlotsAreJoined) {
  const unsigned n = Firmware_list_slots + 40;
  // Highest address first, so each new range belongs at the front of a list that is already
  // sorted. The gaps of 0xf000 bytes keep the ranges apart until the slots run out.
  for (unsigned i = 0; i < n; ++i) fw.add_memory(EfiBootServicesData, 0x10000ull * (n - i), 1);  // descending
  protect_firmware_memory(&fw.boot_services);
  EXPECT_EQ(output(), "");
  for (unsigned i = 0; i < n; ++i) {
    unsigned long long a = 0x10000ull * (n - i);
    ASSERT_NE(find_firmware_range(Region(a, a + 0xfff)), nullptr) << std::hex << a;
  }
  // The lowest range starts at 0x10000. Joining may cover the gaps between ranges but must not
  // reach below the first one.
  EXPECT_EQ(find_firmware_range(Region(0, 0xffff)), nullptr);
  EXPECT_LE(firmware().size(), size_t(Firmware_list_slots));
}

// Another program's loader memory past the room of the kept list: the two
// kept ranges closest together become one with their gap, which is
// protected too, and never across the loader's own image. With the boot
// services kept, the kernel then hears of none of that program's pages as
// RAM, and of the loader's own image as RAM still.
TEST_F(Efi_memory_map_test, ForeignRangesPastTheRoomWidenTheClosestKeptPair) {
  const unsigned long long page = Efi_page;
  // The loader's image is one page with a foreign page right below and right
  // above it: that pair is the closest (its gap is the image), every other
  // gap is two free pages.
  const unsigned long long own_page = 0x48000000;
  const Efi_own_image own = {own_page, own_page + page - 1};
  for (unsigned n : {unsigned(Efi_foreign_slots), Efi_foreign_slots + 1u, 40u}) {
    SCOPED_TRACE(n);
    reset_firmware_regions();
    fw.memory_map.clear();
    std::vector<unsigned long long> foreign;
    for (unsigned k = 0; k < n; ++k) {
      unsigned long long step = (k / 2) * 3 * page + page;
      foreign.push_back(k % 2 ? own_page + step : own_page - step);
    }
    std::sort(foreign.begin(), foreign.end());
    for (unsigned long long a = foreign.front(); a <= foreign.back(); a += page) {
      bool is_foreign = std::binary_search(foreign.begin(), foreign.end(), a);
      fw.add_memory(a == own_page ? EfiLoaderCode
                                  : is_foreign ? EfiLoaderData : EfiConventionalMemory,
                    a, 1);
    }
    protect_firmware_memory(&fw.boot_services, &own);
    EXPECT_EQ(output(), "");

    ASSERT_EQ(efi_foreign_memory.count, std::min(n, unsigned(Efi_foreign_slots)));
    unsigned long long kept_pages = 0;
    for (unsigned i = 0; i < efi_foreign_memory.count; ++i) {
      Efi_foreign_memory::Range const &r = efi_foreign_memory.ranges[i];
      kept_pages += (r.last - r.first + 1) / page;
      EXPECT_NE(find_known_firmware_range(Region(r.first, r.last)), nullptr)
          << "the gaps are protected too: " << std::hex << r.first << "-" << r.last;
      for (unsigned long long a = r.first; a < r.last; a += page)
        EXPECT_NE(find_known_firmware_range(Region(a, a + page - 1)), nullptr) << std::hex << a;
    }
    // Each join takes in one gap of two free pages, never the image's one.
    unsigned joins = n > Efi_foreign_slots ? n - Efi_foreign_slots : 0;
    EXPECT_EQ(kept_pages, n + 2ull * joins);
    for (unsigned long long a : foreign)
      EXPECT_TRUE(efi_foreign_memory.overlaps(a, a + page - 1)) << std::hex << a;
    EXPECT_FALSE(efi_foreign_memory.overlaps(own.first, own.last));
    EXPECT_EQ(find_known_firmware_range(Region(own.first, own.last)), nullptr);

    Efi_memory_map map;
    ASSERT_TRUE(read_efi_memory_map(&fw.boot_services, &map));
    std::vector<Region> ram_storage(256), area_storage(256);  // room for every piece
    Region_list ram(ram_storage.data(), ram_storage.data() + ram_storage.size(), "RAM");
    Region_list areas(area_storage.data(), area_storage.data() + area_storage.size(), "firmware");
    Region_list *full = nullptr;
    ASSERT_TRUE(efi_map_areas(map, &ram, &areas, &full, {true, &efi_foreign_memory}));
    for (unsigned long long a : foreign) {
      Region p(a, a + page - 1);
      EXPECT_EQ(ram.find(p), nullptr) << "told as RAM: " << std::hex << a;
      Region const *area = areas.find(p);
      ASSERT_NE(area, nullptr) << std::hex << a;
      EXPECT_EQ(area->sub_type(), kip::Arch_firmware_boot);
    }
    EXPECT_NE(ram.find(Region(own.first, own.last)), nullptr) << "the loader's image is RAM";
  }
}

// --- efi_init ----------------------------------------------------------------------

class Efi_init_protection_test : public Efi_memory_map_test {
protected:
  void TearDown() override {
    // The state is global and was set up with this test's fake system table, so it is reset before
    // that table goes away.
    efi_state = Efi_state{};
    Efi_memory_map_test::TearDown();
  }
  void init() {
    efi_init(efi_state, reinterpret_cast<EFI_HANDLE>(0x5000), &fw.system_table);
    // efi_init selects the firmware's console; this puts the test's console back, so that later
    // output is captured again.
    set_console_device(&console);
  }
};

TEST_F(Efi_init_protection_test, WatchdogOffStackAndFirmwareMemoryProtectedOnce) {
  fw.add_memory(EfiBootServicesData, 0x7000000, 0x100);
  char here;
  init();
  ASSERT_EQ(fw.watchdog_calls.size(), 1u);
  // A timeout of zero is how UEFI turns the watchdog off.
  EXPECT_EQ(fw.watchdog_calls[0].timeout, 0u);
  EXPECT_EQ(fw.watchdog_calls[0].code, 0u);
  EXPECT_EQ(fw.watchdog_calls[0].data_size, 0u);
  EXPECT_EQ(fw.watchdog_calls[0].data, nullptr);
  EXPECT_EQ(fw.memory_map_calls, 1u);
  std::vector<Span> spans = firmware();
  // 0x100 pages from 0x7000000 are 1 MiB, hence the end at 0x70fffff.
  EXPECT_NE(std::find(spans.begin(), spans.end(), Span{0x7000000, 0x70fffff}), spans.end());
  // The stack range holds efi_init's frame: below this test's frame, by
  // far less than the stack the loader may use.
  unsigned long long caller = reinterpret_cast<unsigned long long>(__builtin_frame_address(0));
  bool stack = false;
  // The stack's address is not known in advance, so a range qualifies by its size and by starting
  // below this frame, within two stack sizes. Larger ranges are accepted because neighbours may
  // have been joined to it.
  for (Span s : spans)
    stack = stack || (s.end - s.begin + 1 >= Loader_stack_size && s.begin < caller && caller - s.begin <= 2 * Loader_stack_size);
  EXPECT_TRUE(stack) << ::testing::PrintToString(spans);
  (void)here;
  EXPECT_EQ(output(), "");
}

TEST_F(Efi_init_protection_test, WatchdogThatStaysOnIsReported) {
  fw.watchdog_status = EFI_DEVICE_ERROR;
  // Called directly and not through init, so the warning is collected from the strings the fake
  // firmware received.
  efi_init(efi_state, reinterpret_cast<EFI_HANDLE>(0x5000), &fw.system_table);
  std::string printed;
  for (auto const &s : fw.output_strings) printed += std::string(s.begin(), s.end());
  EXPECT_EQ(printed, "  WARNING: the firmware's watchdog could not be disabled (status 8000000000000007).\r\n");
  // An assertion that ends the test, because the next line indexes the list.
  ASSERT_EQ(fw.prints.size(), 2u) << "greeting and the missing ACPI pointer";
  EXPECT_EQ(fw.prints[0], u"EFI Q9::Bootstrap\n\r");
  set_console_device(&console);
}

}  // namespace
