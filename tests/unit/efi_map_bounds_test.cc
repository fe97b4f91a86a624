// The firmware map's range questions at every edge: an entry's first and
// last byte, the first and the last byte of a hole between two described
// ranges, entries that follow each other out of order, the top of the
// address space, and the byte counts a reader may read from an address.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "pkg/bootstrap/server/src/fw-uefi/efi_map_query.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_memory_map.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_ram_map.h"

namespace {

constexpr unsigned long long Top = ~0ull;
constexpr unsigned long long Page = Efi_page;

// Two described ranges with a one-page hole between, a third that follows
// the second without a gap (listed first: maps are not sorted), a device
// window, and a page at the top of the address space.
constexpr unsigned long long A = 0x40000000, A_last = A + 3 * Page - 1;
constexpr unsigned long long Hole = A_last + 1, Hole_last = Hole + Page - 1;
constexpr unsigned long long B = Hole_last + 1, B_last = B + 2 * Page - 1;
constexpr unsigned long long C = B_last + 1, C_last = C + Page - 1;
constexpr unsigned long long Mmio = 0x9000000, Mmio_last = Mmio + Page - 1;
constexpr unsigned long long Top_page = Top - Page + 1;

// A map as firmware lays it out: descriptors 48 bytes apart, padding
// between them not zero.
class Map {
public:
  explicit Map(std::vector<EFI_MEMORY_DESCRIPTOR> const &ds) : bytes_(ds.size() * stride, 0xa5) {
    for (size_t i = 0; i < ds.size(); ++i) memcpy(&bytes_[i * stride], &ds[i], sizeof ds[i]);
    map_.bytes = bytes_.data();
    map_.size = bytes_.size();
    map_.descriptor_size = stride;
  }
  Efi_memory_map const &operator*() const { return map_; }
  Efi_memory_map const *get() const { return &map_; }

private:
  static constexpr size_t stride = 48;
  std::vector<unsigned char> bytes_;
  Efi_memory_map map_;
};

EFI_MEMORY_DESCRIPTOR entry(UINT32 type, unsigned long long first, unsigned long long pages) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = first;
  d.NumberOfPages = pages;
  d.Attribute = EFI_MEMORY_WB;
  return d;
}

Map machine() {
  return Map({entry(EfiConventionalMemory, C, 1), entry(EfiACPIReclaimMemory, A, 3),
              entry(EfiBootServicesData, B, 2), entry(EfiMemoryMappedIO, Mmio, 1),
              entry(EfiReservedMemoryType, Top_page, 1)});
}

bool any_type(UINT32) { return true; }

TEST(Efi_map_bounds, EntryAtFindsTheEntryFromItsFirstToItsLastByteOnly) {
  struct Case {
    unsigned long long a;
    bool (*accept)(UINT32);
    bool found;
    unsigned long long end;
  } cases[] = {
      {A - 1, nullptr, false, 0},
      {A, nullptr, true, A_last},
      {A_last, nullptr, true, A_last},
      {Hole, nullptr, false, 0},       // the hole's first byte
      {Hole_last, nullptr, false, 0},  // and its last
      {B, nullptr, true, B_last},
      {B_last, nullptr, true, B_last},
      {C, nullptr, true, C_last},
      {C_last, nullptr, true, C_last},
      {C_last + 1, nullptr, false, 0},
      {Mmio, nullptr, true, Mmio_last},
      {Mmio, efi_type_not_device, false, 0},
      {Mmio - 1, nullptr, false, 0},
      {Mmio_last + 1, nullptr, false, 0},
      {A, efi_type_may_hold_acpi, true, A_last},
      {C, efi_type_may_hold_acpi, false, 0},  // free memory holds no table
      {Top_page - 1, nullptr, false, 0},
      {Top_page, nullptr, true, Top},
      {Top, nullptr, true, Top},
  };
  Map map = machine();
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address " << c.a);
    unsigned long long end = 0x1234;
    EXPECT_EQ(efi_entry_at(*map, c.a, c.accept, &end), c.found);
    if (c.found) {
      EXPECT_EQ(end, c.end);
    }
  }
}

TEST(Efi_map_bounds, EntriesWithoutPagesOrPastTheTopHoldNothing) {
  struct Case {
    const char *what;
    EFI_MEMORY_DESCRIPTOR d;
    unsigned long long a;
    bool found;
  } cases[] = {
      {"no pages", entry(EfiConventionalMemory, A, 0), A, false},
      {"one page to the top", entry(EfiConventionalMemory, Top_page, 1), Top, true},
      {"two pages from the top page: past it", entry(EfiConventionalMemory, Top_page, 2), Top_page,
       false},
      {"pages past the top from lower down", entry(EfiConventionalMemory, Top_page - Page, 3),
       Top_page - Page, false},
      {"page count whose bytes overflow", entry(EfiConventionalMemory, 0, (1ull << 52) + 1), 0, false},
      {"every page of the address space", entry(EfiConventionalMemory, 0, 1ull << 52), Top, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    Map map({c.d});
    unsigned long long end;
    EXPECT_EQ(efi_entry_at(*map, c.a, nullptr, &end), c.found);
    if (c.found) {
      EXPECT_EQ(end, Top);
    }
  }
}

TEST(Efi_map_bounds, CoversHoldsOnlyRangesWithoutAHoleOrAByteBeyond) {
  struct Case {
    unsigned long long first, last;
    bool (*accept)(UINT32);
    bool covered;
  } cases[] = {
      {A, A_last, any_type, true},
      {A, Hole, any_type, false},               // into the hole's first byte
      {Hole_last, B, any_type, false},          // from the hole's last byte
      {B, B_last, any_type, true},
      {A_last, B, any_type, false},             // across the hole
      {B, C_last, any_type, true},              // two entries that follow each other, out of order
      {B, C_last + 1, any_type, false},
      {A - 1, A, any_type, false},
      {B, C_last, efi_type_may_hold_acpi, false},  // the second entry's type is refused
      {B, B_last, efi_type_may_hold_acpi, true},
      {A, A, any_type, true},
      {A_last, A_last, any_type, true},
      {A + 1, A, any_type, false},              // first past last
      {Top_page, Top, any_type, true},          // ends on the last byte of the address space
      {Top_page - 1, Top, any_type, false},
  };
  Map map = machine();
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "[" << c.first << ", " << c.last << "]");
    EXPECT_EQ(efi_map_covers(*map, c.first, c.last, c.accept), c.covered);
  }
}

TEST(Efi_map_bounds, MemoryInFindsAnEntryOverlappingTheRangeButNoDeviceWindow) {
  struct Case {
    unsigned long long first, last;
    bool found;
    unsigned long long start;  // of the entry found
  } cases[] = {
      {Hole, Hole_last, false, 0},  // the hole alone
      {Hole_last, Hole_last, false, 0},
      {Hole_last, B, true, B},      // the hole's last byte and the next range's first
      {A_last, Hole, true, A},
      {A - Page, A - 1, false, 0},
      {A - Page, A, true, A},
      {Mmio, Mmio_last, false, 0},  // a device window is no memory
      {C_last + 1, C_last + Page, false, 0},
      {Top, Top, true, Top_page},
  };
  Map map = machine();
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "[" << c.first << ", " << c.last << "]");
    EFI_MEMORY_DESCRIPTOR d{};
    EXPECT_EQ(efi_map_memory_in(*map, c.first, c.last, &d), c.found);
    if (c.found) {
      EXPECT_EQ(d.PhysicalStart, c.start);
    }
  }
}

TEST(Efi_map_bounds, BytesFromAnAddressRunToTheFirstHoleAndNoFurtherThanTheLimit) {
  struct Case {
    const char *what;
    unsigned long long address, limit, bytes;
  } cases[] = {
      {"to the hole", A, 1ull << 30, 3 * Page},
      {"the entry's last byte", A_last, 1ull << 30, 1},
      {"limit one short of the hole", A, 3 * Page - 1, 3 * Page - 1},
      {"limit up to the hole", A, 3 * Page, 3 * Page},
      {"limit one past the hole's start", A, 3 * Page + 1, 3 * Page},
      {"the hole's last byte: not described, the limit", Hole_last, 1000, 1000},
      {"through entries that follow each other", B, 1ull << 30, 3 * Page},
      {"from the middle of them", B + 5, 1ull << 30, 3 * Page - 5},
      {"limit at the join", B, 2 * Page, 2 * Page},
      {"limit one past the join", B, 2 * Page + 1, 2 * Page + 1},
      {"limit 1", B, 1, 1},
      {"limit 0", B, 0, 0},
      {"the top page", Top_page, Top, Page},
      {"the last byte of the address space", Top, Top, 1},
  };
  Map map = machine();
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(efi_bytes_from(*map, c.address, c.limit), c.bytes);
    EXPECT_EQ(efi_mapped_bytes(map.get(), c.address, c.limit), c.bytes);
  }
  EXPECT_EQ(efi_mapped_bytes(nullptr, A, 77), 77u) << "no map read: the limit";
}

TEST(Efi_map_bounds, TheAcpiReadersGetBytesOnlyWhereTheMapVouchesForEveryOne) {
  struct Case {
    const char *what;
    unsigned long long address, size;
    bool given;
  } cases[] = {
      {"up to the entry's last byte", A, 3 * Page, true},
      {"one byte more", A, 3 * Page + 1, false},
      {"the entry's last byte alone", A_last, 1, true},
      {"from the byte before the entry", A - 1, 2, false},
      {"the hole's last byte and behind it", Hole_last, 2, false},
      {"all of an entry of boot-services data", B, 2 * Page, true},
      {"into free memory behind them", B, 2 * Page + 1, false},
      {"no bytes", A, 0, false},
      {"up to the last byte of the address space", Top_page, Page, true},
      {"past it", Top_page, Page + 1, false},
  };
  Map map = machine();
  Acpi_memory memory = efi_acpi_memory(map.get());
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char *p = memory.map(c.address, c.size, memory.context);
    EXPECT_EQ(p != nullptr, c.given);
    if (c.given) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p), c.address);
    }
  }
}

TEST(Efi_map_bounds, DescriptorsAreReadUpToTheMapsSizeOnly) {
  Map map = machine();
  Efi_memory_map cut = *map;
  EFI_MEMORY_DESCRIPTOR d;
  struct Case {
    UINTN size;
    UINTN readable;  // descriptors
  } cases[] = {{5 * 48, 5}, {5 * 48 - 1, 4}, {4 * 48 + 1, 4}, {48, 1}, {47, 0}, {0, 0}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.size);
    cut.size = c.size;
    UINTN n = 0;
    while (cut.descriptor(n, &d)) ++n;
    EXPECT_EQ(n, c.readable);
  }
}

}  // namespace
