// The host's firmware model, through its tables as the loader calls them:
// each setting on both of its sides (the map as given or ordered, the
// descriptor stride and fill, the key policy, errors by call number, the
// attributes per descriptor), the buffer-too-small bound and the claim
// bounds a page either side, the loaded-image record.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "host/efi_firmware.h"

namespace {

using host::Efi_call;
using host::Efi_firmware;
using host::Map_order;
using host::Map_range;

constexpr uint64_t page = 4096;
constexpr uint32_t free_ram = EfiConventionalMemory;
constexpr uint32_t data = EfiBootServicesData;

struct Reading {
  EFI_STATUS status;
  UINTN size;
  UINTN key;
  UINTN descriptor_size;
  std::vector<unsigned char> bytes;
};

Reading read_map(Efi_firmware &fw, UINTN room) {
  Reading r{};
  r.bytes.assign(room + 64, 0x11);  // past the room: must stay as it was
  r.size = room;
  UINT32 version = 0;
  r.status = fw.boot_services_table()->GetMemoryMap(
      &r.size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(r.bytes.data()), &r.key,
      &r.descriptor_size, &version);
  return r;
}

EFI_MEMORY_DESCRIPTOR descriptor_at(Reading const &r, size_t i) {
  EFI_MEMORY_DESCRIPTOR d;
  memcpy(&d, r.bytes.data() + i * r.descriptor_size, sizeof d);
  return d;
}

struct Expected {
  uint32_t type;
  uint64_t first_page, pages, attributes;
};

void expect_map(Efi_firmware const &fw, std::vector<Expected> const &want) {
  ASSERT_EQ(fw.memory_map.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fw.memory_map[i].Type, want[i].type);
    EXPECT_EQ(fw.memory_map[i].PhysicalStart, want[i].first_page * page);
    EXPECT_EQ(fw.memory_map[i].NumberOfPages, want[i].pages);
    EXPECT_EQ(fw.memory_map[i].Attribute, want[i].attributes);
  }
}

EFI_STATUS claim(Efi_firmware &fw, uint64_t first_page, UINTN pages, uint64_t offset = 0) {
  EFI_PHYSICAL_ADDRESS at = first_page * page + offset;
  return fw.boot_services_table()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at);
}

// The room the loader gives at exactly the map's size reads it; a byte less
// is too small, and either way the size needed and the stride are told.
TEST(Host_efi_firmware, TheMapFitsAtExactlyItsSizeAndNotAByteLess) {
  struct Case {
    UINTN stride;
    unsigned descriptors;
    long room_from_need;
    EFI_STATUS want;
  };
  const Case cases[] = {
      {48, 3, 0, EFI_SUCCESS},  {48, 3, -1, EFI_BUFFER_TOO_SMALL}, {48, 3, 1, EFI_SUCCESS},
      {40, 1, 0, EFI_SUCCESS},  {40, 1, -1, EFI_BUFFER_TOO_SMALL}, {56, 2, -1, EFI_BUFFER_TOO_SMALL},
      {56, 2, 0, EFI_SUCCESS},  {48, 0, 0, EFI_SUCCESS},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << c.stride << " x " << c.descriptors << " room "
                                    << c.room_from_need);
    Efi_firmware fw;
    fw.descriptor_size = c.stride;
    for (unsigned i = 0; i < c.descriptors; ++i) fw.add_memory(free_ram, 0x100000 * (i + 1), 4);
    UINTN need = c.stride * c.descriptors;
    Reading r = read_map(fw, UINTN(long(need) + c.room_from_need));
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.size, need);
    EXPECT_EQ(r.descriptor_size, c.stride);
    if (c.want != EFI_SUCCESS) {
      EXPECT_EQ(r.bytes[0], 0x11) << "nothing written";
    }
  }
}

// Each descriptor at its stride, the room behind it filled with the fill
// byte; nothing past the map is written.
TEST(Host_efi_firmware, DescriptorsLieAtTheStrideWithTheFillBehindEach) {
  struct Case {
    UINTN stride;
    unsigned char fill;
  };
  for (Case c : {Case{48, 0xa5}, Case{48, 0x00}, Case{64, 0x5a}, Case{40, 0xa5}}) {
    SCOPED_TRACE(testing::Message() << c.stride << " fill " << int(c.fill));
    Efi_firmware fw;
    fw.descriptor_size = c.stride;
    fw.descriptor_fill = c.fill;
    fw.add_memory(free_ram, 0x40000000, 16);
    fw.add_memory(data, 0x80000000, 2, EFI_MEMORY_WB | EFI_MEMORY_XP);
    Reading r = read_map(fw, 2 * c.stride);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    for (size_t i = 0; i < 2; ++i) {
      EFI_MEMORY_DESCRIPTOR d = descriptor_at(r, i);
      EXPECT_EQ(d.Type, fw.memory_map[i].Type);
      EXPECT_EQ(d.PhysicalStart, fw.memory_map[i].PhysicalStart);
      EXPECT_EQ(d.NumberOfPages, fw.memory_map[i].NumberOfPages);
      EXPECT_EQ(d.Attribute, fw.memory_map[i].Attribute);
      for (size_t b = sizeof d; b < c.stride; ++b)
        EXPECT_EQ(r.bytes[i * c.stride + b], c.fill) << "descriptor " << i << " byte " << b;
    }
    EXPECT_EQ(r.bytes[2 * c.stride], 0x11);
  }
}

// As given: the order and the pieces the test added. Ordered: sorted and
// merged where type and attributes agree, apart where either differs.
TEST(Host_efi_firmware, TheMapAsGivenOrOrdered) {
  struct Case {
    const char *what;
    Map_order order;
    std::vector<Expected> added, want;
  };
  const uint64_t wb = EFI_MEMORY_WB, uc = EFI_MEMORY_UC;
  const Case cases[] = {
      {"as given: out of order, touching, one type", Map_order::as_given,
       {{free_ram, 8, 4, wb}, {free_ram, 4, 4, wb}},
       {{free_ram, 8, 4, wb}, {free_ram, 4, 4, wb}}},
      {"ordered: sorted and merged", Map_order::ordered,
       {{free_ram, 8, 4, wb}, {free_ram, 4, 4, wb}}, {{free_ram, 4, 8, wb}}},
      {"ordered: touching, other attributes: apart", Map_order::ordered,
       {{free_ram, 8, 4, wb}, {free_ram, 4, 4, uc}}, {{free_ram, 4, 4, uc}, {free_ram, 8, 4, wb}}},
      {"ordered: a page apart: apart", Map_order::ordered,
       {{free_ram, 9, 4, wb}, {free_ram, 4, 4, wb}}, {{free_ram, 4, 4, wb}, {free_ram, 9, 4, wb}}},
      {"as given: overlapping, both kept", Map_order::as_given,
       {{free_ram, 0, 8, wb}, {data, 2, 2, wb}}, {{free_ram, 0, 8, wb}, {data, 2, 2, wb}}},
      {"ordered: overlapping, the later wins", Map_order::ordered,
       {{free_ram, 0, 8, wb}, {data, 2, 2, wb}},
       {{free_ram, 0, 2, wb}, {data, 2, 2, wb}, {free_ram, 4, 4, wb}}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Efi_firmware fw;
    fw.order = c.order;
    for (Expected const &a : c.added) fw.add_memory(a.type, a.first_page * page, a.pages, a.attributes);
    expect_map(fw, c.want);
  }
}

// A claim takes conventional pages only, the whole range or nothing; its
// ends a page either side of the free range, and misaligned by a byte.
TEST(Host_efi_firmware, AClaimTakesFreePagesToTheirEndsAndNoFurther) {
  struct Case {
    const char *what;
    uint64_t first_page, pages, offset;
    EFI_STATUS want;
  };
  // Free pages 16-31 and 32-39 (two descriptors), boot data 40-47.
  const Case cases[] = {
      {"exactly the first descriptor", 16, 16, 0, EFI_SUCCESS},
      {"a page before its start", 15, 2, 0, EFI_NOT_FOUND},
      {"across both free descriptors", 16, 24, 0, EFI_SUCCESS},
      {"a page into the boot data", 16, 25, 0, EFI_NOT_FOUND},
      {"the last free page", 39, 1, 0, EFI_SUCCESS},
      {"the first page of the boot data", 40, 1, 0, EFI_NOT_FOUND},
      {"no pages", 16, 0, 0, EFI_NOT_FOUND},
      {"a byte past a page start", 16, 1, 1, EFI_NOT_FOUND},
  };
  for (Map_order order : {Map_order::as_given, Map_order::ordered}) {
    for (Case const &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (order == Map_order::ordered ? ", ordered" : ", as given"));
      Efi_firmware fw;
      fw.order = order;
      fw.add_memory(free_ram, 16 * page, 16);
      fw.add_memory(free_ram, 32 * page, 8, EFI_MEMORY_WB | EFI_MEMORY_UC);
      fw.add_memory(data, 40 * page, 8);
      std::vector<EFI_MEMORY_DESCRIPTOR> before = fw.memory_map;
      EXPECT_EQ(claim(fw, c.first_page, c.pages, c.offset), c.want);
      ASSERT_EQ(fw.allocate_calls.size(), 1u);
      EXPECT_EQ(fw.allocate_calls[0].status, c.want);
      for (uint64_t p = c.first_page; c.want == EFI_SUCCESS && p < c.first_page + c.pages; ++p)
        EXPECT_EQ(fw.type_at(p * page), int(EfiLoaderData)) << "page " << p;
      if (c.want != EFI_SUCCESS) {
        ASSERT_EQ(fw.memory_map.size(), before.size());
        EXPECT_EQ(memcmp(fw.memory_map.data(), before.data(), before.size() * sizeof before[0]), 0)
            << "a refused claim leaves the map";
      }
    }
  }
}

// A claim splits the descriptor it cuts: in place when the map is as
// given, the pieces keeping its attributes; ordered, merged with a
// touching piece of the claim's type.
TEST(Host_efi_firmware, AClaimSplitsInPlaceOrMergesWhenOrdered) {
  const uint64_t wb = EFI_MEMORY_WB;
  Efi_firmware given;
  given.add_memory(data, 100 * page, 1);
  given.add_memory(free_ram, 0, 10, wb | EFI_MEMORY_UC);
  ASSERT_EQ(claim(given, 4, 2), EFI_SUCCESS);
  expect_map(given, {{data, 100, 1, wb},
                     {free_ram, 0, 4, wb | EFI_MEMORY_UC},
                     {EfiLoaderData, 4, 2, wb | EFI_MEMORY_UC},
                     {free_ram, 6, 4, wb | EFI_MEMORY_UC}});

  Efi_firmware ordered;
  ordered.order = Map_order::ordered;
  ordered.add_memory(EfiLoaderData, 0, 4);
  ordered.add_memory(free_ram, 4 * page, 10);
  ASSERT_EQ(claim(ordered, 4, 2), EFI_SUCCESS);
  expect_map(ordered, {{EfiLoaderData, 0, 6, wb}, {free_ram, 6, 8, wb}});
}

// As given, the first descriptor that holds an address says what it is:
// free pages under an earlier reserved one are not free.
TEST(Host_efi_firmware, AsGivenTheFirstDescriptorOfAnAddressDecides) {
  Efi_firmware fw;
  fw.add_memory(EfiReservedMemoryType, 8 * page, 2);
  fw.add_memory(free_ram, 0, 16);
  EXPECT_EQ(fw.type_at(7 * page), int(free_ram));
  EXPECT_EQ(fw.type_at(8 * page), int(EfiReservedMemoryType));
  EXPECT_EQ(fw.type_at(16 * page), -1);
  EXPECT_EQ(claim(fw, 7, 2), EFI_NOT_FOUND) << "from a free page into the reserved ones";
  EXPECT_EQ(claim(fw, 0, 8), EFI_SUCCESS) << "up to the reserved pages";
  EXPECT_EQ(claim(fw, 10, 6), EFI_SUCCESS) << "from the page after them";
  EXPECT_EQ(claim(fw, 9, 2), EFI_NOT_FOUND) << "one reserved page in it";
}

// A fixed key stays through claims; a moving one moves with each change of
// the map and not with a refused claim. ExitBootServices takes the key of
// the last reading only.
TEST(Host_efi_firmware, TheKeyFixedOrMovingWithTheMap) {
  for (bool moves : {false, true}) {
    SCOPED_TRACE(moves ? "moving" : "fixed");
    Efi_firmware fw;
    fw.key_moves_with_map = moves;
    fw.map_key = 7;
    fw.add_memory(free_ram, 0, 16);
    UINTN before = read_map(fw, 1024).key;
    ASSERT_EQ(claim(fw, 0, 1), EFI_SUCCESS);
    UINTN after = read_map(fw, 1024).key;
    EXPECT_EQ(after, moves ? before + 1 : before);
    EXPECT_EQ(claim(fw, 0, 1), EFI_NOT_FOUND);
    EXPECT_EQ(read_map(fw, 1024).key, after) << "a refused claim changes nothing";
    EFI_BOOT_SERVICES *bs = fw.boot_services_table();
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle, before), moves ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    EXPECT_EQ(fw.boot_services_left, !moves);
    if (moves) {
      EXPECT_EQ(bs->ExitBootServices(fw.image_handle, after), EFI_SUCCESS);
      EXPECT_TRUE(fw.boot_services_left);
    }
  }
}

// key_changes: that many calls find the map changed; the next, with the
// key read again, is taken. A call for another handle is refused.
TEST(Host_efi_firmware, KeyChangesRefuseThatManyExits) {
  for (unsigned changes : {0u, 1u, 2u}) {
    SCOPED_TRACE(changes);
    Efi_firmware fw;
    fw.add_memory(free_ram, 0, 16);
    fw.key_changes = changes;
    EFI_BOOT_SERVICES *bs = fw.boot_services_table();
    EXPECT_EQ(bs->ExitBootServices(&fw, read_map(fw, 1024).key), EFI_INVALID_PARAMETER)
        << "not the image's handle";
    unsigned refused = 0;
    while (bs->ExitBootServices(fw.image_handle, read_map(fw, 1024).key) != EFI_SUCCESS && refused < 5)
      ++refused;
    EXPECT_EQ(refused, changes);
    EXPECT_EQ(fw.exit_keys.size(), changes + 2);
  }
}

// Left once: with exit_once a further exit is refused, else taken again;
// either way a boot service after it counts as a violation.
TEST(Host_efi_firmware, ASecondExitTakenOrRefused) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once);
    Efi_firmware fw;
    fw.exit_once = once;
    EFI_BOOT_SERVICES *bs = fw.boot_services_table();
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle, fw.map_key), EFI_SUCCESS);
    EXPECT_EQ(fw.calls_after_exit, 0u);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle, fw.map_key),
              once ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    EXPECT_EQ(fw.calls_after_exit, 1u);
  }
}

// An error injected for the number-th call of a service answers that call
// only: the one before and the one after answer as before, and a failed
// claim leaves the map as it was.
TEST(Host_efi_firmware, AnInjectedErrorAnswersItsCallOnly) {
  struct Case {
    Efi_call call;
    unsigned number;
  };
  for (Case c : {Case{Efi_call::get_memory_map, 1}, Case{Efi_call::get_memory_map, 2},
                 Case{Efi_call::allocate_pages, 2}, Case{Efi_call::exit_boot_services, 1},
                 Case{Efi_call::set_watchdog_timer, 2}, Case{Efi_call::handle_protocol, 2}}) {
    SCOPED_TRACE(testing::Message() << int(c.call) << " call " << c.number);
    for (unsigned n = 1; n <= 3; ++n) {
      Efi_firmware fw;
      fw.add_memory(free_ram, 0, 16);
      fw.give_loaded_image(0x1000, 0x2000);
      fw.fail(c.call, c.number, EFI_DEVICE_ERROR);
      EFI_BOOT_SERVICES *bs = fw.boot_services_table();
      EFI_STATUS got = EFI_SUCCESS;
      for (unsigned i = 1; i <= n; ++i) {
        switch (c.call) {
          case Efi_call::get_memory_map: got = read_map(fw, 1024).status; break;
          case Efi_call::allocate_pages: got = claim(fw, i, 1); break;
          case Efi_call::exit_boot_services:
            fw.boot_services_left = false;
            got = bs->ExitBootServices(fw.image_handle, fw.map_key);
            break;
          case Efi_call::set_watchdog_timer: got = bs->SetWatchdogTimer(0, 0, 0, nullptr); break;
          case Efi_call::handle_protocol: {
            EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
            void *record = nullptr;
            got = bs->HandleProtocol(fw.image_handle, &guid, &record);
            break;
          }
          default: FAIL();
        }
      }
      EXPECT_EQ(got, n == c.number ? EFI_DEVICE_ERROR : EFI_SUCCESS) << "call " << n;
      EXPECT_EQ(fw.calls_of(c.call), n);
      if (c.call == Efi_call::allocate_pages) {
        EXPECT_EQ(fw.type_at(c.number * page), int(free_ram)) << "the failed claim took nothing";
      }
    }
  }
}

// The loaded-image record for the image's handle only, and none while its
// size is 0; a copy of the model hands out its own record.
TEST(Host_efi_firmware, TheLoadedImageRecordForTheImageHandleOnly) {
  Efi_firmware fw;
  EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void *record = nullptr;
  EXPECT_EQ(fw.boot_services_table()->HandleProtocol(fw.image_handle, &guid, &record), EFI_UNSUPPORTED);
  fw.give_loaded_image(0x40000000, 0x5000);
  ASSERT_EQ(fw.boot_services_table()->HandleProtocol(fw.image_handle, &guid, &record), EFI_SUCCESS);
  auto const *image = static_cast<EFI_LOADED_IMAGE const *>(record);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image->ImageBase), 0x40000000u);
  EXPECT_EQ(image->ImageSize, 0x5000u);
  EXPECT_EQ(fw.boot_services_table()->HandleProtocol(&guid, &guid, &record), EFI_UNSUPPORTED);

  Efi_firmware copy(fw);
  EXPECT_EQ(copy.image_handle, &copy.loaded_image);
  EXPECT_EQ(copy.system_table.BootServices, &copy.boot_services);
  ASSERT_EQ(copy.boot_services_table()->HandleProtocol(copy.image_handle, &guid, &record), EFI_SUCCESS);
  EXPECT_EQ(record, &copy.loaded_image);
}

// set_all: as given, the list appended as it is; ordered, laid over the map.
TEST(Host_efi_firmware, AWholeListAppendedAsGivenOrLaidOverWhenOrdered) {
  const uint64_t wb = EFI_MEMORY_WB;
  std::vector<Map_range> list = {{data, 8 * page, 10 * page - 1}, {free_ram, 0, 16 * page - 1}};
  Efi_firmware given;
  given.set_all(list);
  expect_map(given, {{data, 8, 2, wb}, {free_ram, 0, 16, wb}});
  Efi_firmware ordered;
  ordered.order = Map_order::ordered;
  ordered.set_all(list);
  expect_map(ordered, {{free_ram, 0, 16, wb}});
  ASSERT_EQ(ordered.ranges().size(), 1u);
  EXPECT_EQ(ordered.ranges()[0].last, 16 * page - 1);
}

}  // namespace
