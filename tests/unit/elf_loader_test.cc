// The ELF loader: the header check and program-header walk, the bounds of
// program headers and segment bytes, reserving with and without relocation,
// the region of each kind of image, loading with copy and zero fill, and the
// loader's own region.
#include <gmock/gmock.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_loader_image.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/platform.h"
#include "pkg/bootstrap/server/src/boot_modules.h"
#include "pkg/bootstrap/server/src/elf_loader.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "pkg/bootstrap/server/src/loader_region.h"
#include "support/handoff_fixture.h"
#include "support/test_platform.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// Segment destinations in these tests lie below this offset, so loading a segment does not
// overwrite the image it is being copied from.
constexpr uint64_t Image_offset = 0x1800000;   // where module images lie in the arena
constexpr uint64_t Outside = 0x4000000;        // 64 MiB above the arena: not RAM

// The argument behind the blank is deliberate: the "Scanning" and "Invalid ELF image" lines show
// the whole string, while the "Loading" line stops at the blank.
const char Image_name[] = "rom/image.elf -v";

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, so a
// copy shifted by a few bytes is noticed, and different seeds tell segments apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

class Elf_loader_test : public Handoff_test {
protected:
  void SetUp() override {
    Handoff_test::SetUp();
    add_ram(0, Arena_size);
  }

  // A new case inside one test: empty memory and lists, the arena as RAM.
  void fresh() {
    // Needed between the cases of a loop: a region left by the last case would overlap the next
    // image or push its placement elsewhere.
    reset_memory();
    add_ram(0, Arena_size);
  }

  // Each call uses the same spot, so a later image replaces the earlier one. Tests that need two
  // modules side by side call arena.place() with their own offsets.
  Module_desc place(std::vector<uint8_t> const &image, const char *name = Image_name,
                    const char *attrs = nullptr) {
    return arena.place(Image_offset, image, name, attrs);
  }

  uint64_t at(uint64_t offset) { return arena.at(offset); }

  // There is no bounds check here, so tests assert region_count() before they index.
  Region const &region(unsigned i) { return regions_list.begin()[i]; }
};

// --- elf_walk --------------------------------------------------------------

struct Walk_call {
  // The order matches the brace initialiser in record_call. Five of the seven fields could trade
  // places without a compiler error, so change both together.
  uint64_t offset, filesz, paddr, vaddr, memsz, align;
  uint32_t flags;
};

// This is the context pointer given to elf_walk, which hands it back to record_call. The module
// descriptor lies at its start because elf_walk gets no other argument that leads to the image.
struct Walk_record {
  Module_desc mod;
  std::vector<Walk_call> *calls;
  size_t stop_at;
};

int record_call(void *ctx, uint64_t offset, uint64_t filesz, uint64_t paddr, uint64_t vaddr,
                uint64_t memsz, uint64_t align, uint32_t flags) {
  auto &w = *static_cast<Walk_record *>(ctx);
  w.calls->push_back({offset, filesz, paddr, vaddr, memsz, align, flags});
  // The count is taken after the push and is therefore at least 1, so stop_at 0 lets the walk run
  // to its end. The 7 is just a non-zero value that the caller can recognise.
  return w.calls->size() == w.stop_at ? 7 : 0;
}

TEST_F(Elf_loader_test, WalkReportsEveryHeaderButNullWithItsFlagsWord) {
  // The low three bits of the expected word are read 1, write 2, execute 4, the reverse of ELF's
  // PF_R 4, PF_W 2, PF_X 1. So PF_R alone gives 1 and PF_R | PF_W gives 3. PT_LOAD adds 0x300 and
  // PT_DYNAMIC 0x10000, types 0x10 and 0x11 appear shifted left by 16, and the note and stack
  // headers add nothing.
  struct Case {
    uint32_t type, p_flags, expected;
  } cases[] = {
      {PT_LOAD, PF_R | PF_W | PF_X, 0x307},
      {PT_LOAD, PF_R, 0x301},
      {PT_NULL, PF_R, 0},  // not reported
      {PT_DYNAMIC, PF_R | PF_W, 0x10003},
      {0x10, PF_R, 0x100001},
      {0x11, PF_W, 0x110002},
      {PT_NOTE, PF_X, 0x4},
      {PT_GNU_STACK, 0, 0},
  };
  Elf_builder b;
  b.entry(0xabcdef);
  uint64_t n = 0;
  for (auto const &c : cases) {
    Elf_segment s;
    s.type = c.type;
    s.flags = c.p_flags;
    // Every value depends on n, and the fields differ from each other, so a swapped argument or a
    // mixed-up header shows. The first header gets paddr 0x10000, vaddr 0x10001, memsz 0x41, align
    // 2 and 0x21 file bytes. memsz has to stay at or above the file size, or the image would be
    // rejected.
    s.paddr = 0x10000 * ++n;
    s.vaddr = s.paddr + 1;
    s.memsz = 0x40 + n;
    s.align = 1ull << n;
    s.bytes = pattern(0x20 + n, uint8_t(n));
    b.segment(s);
  }
  std::vector<uint8_t> image = b.build();
  std::vector<Walk_call> calls;
  Walk_record w{place(image), &calls, 0};
  // A start value other than the empty string proves that elf_walk sets the error text on success
  // too.
  const char *error = "unset";
  uint64_t entry = 0;

  EXPECT_EQ(elf_walk(record_call, &w, &error, &entry), 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(entry, 0xabcdefu);
  ASSERT_EQ(calls.size(), 7u);
  size_t k = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // i counts headers and k counts reported calls. They part at the null header with index 2:
    // calls[2] belongs to header 3.
    if (cases[i].type == PT_NULL) continue;
    SCOPED_TRACE(i);
    Walk_call const &c = calls[k++];
    uint64_t ph = Elf_builder::phdr(i);
    // The builder chooses the file offset, so the expected value is read back from p_offset, 8
    // bytes into the program header.
    EXPECT_EQ(c.offset, le_read64(&image[ph + 8]));
    EXPECT_EQ(c.filesz, 0x20 + i + 1);
    EXPECT_EQ(c.paddr, 0x10000 * (i + 1));
    EXPECT_EQ(c.vaddr, 0x10000 * (i + 1) + 1);
    EXPECT_EQ(c.memsz, 0x40 + i + 1);
    EXPECT_EQ(c.align, 1ull << (i + 1));
    EXPECT_EQ(c.flags, cases[i].expected);
  }
}

TEST_F(Elf_loader_test, NonZeroCallbackResultEndsTheWalk) {
  Elf_builder b;
  for (int i = 0; i < 4; ++i) b.header(PT_NOTE, 0x1000 * i, 0x10);
  std::vector<Walk_call> calls;
  // The second of four callbacks returns 7. The walk passes that value on and leaves the error
  // text empty, since a stop by the callback is not a fault of the image. The entry pointer may be
  // null.
  Walk_record w{place(b.build()), &calls, 2};
  const char *error = "unset";
  EXPECT_EQ(elf_walk(record_call, &w, &error, nullptr), 7);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(calls.size(), 2u);
}

struct Bad_header {
  const char *what;
  void (*spoil)(std::vector<uint8_t> &);
  const char *error;
};

// Each function spoils one property of an otherwise valid image, so the text can only come from
// that check. Offset 18 is the two-byte e_machine field.
const Bad_header bad_headers[] = {
    {"no magic", [](std::vector<uint8_t> &i) { i[0] = 'M'; i[1] = 'Z'; }, "no ELF executable"},
    {"32-bit", [](std::vector<uint8_t> &i) { i[EI_CLASS] = ELFCLASS32; }, "wrong ELF architecture"},
    {"big-endian", [](std::vector<uint8_t> &i) { i[EI_DATA] = ELFDATA2MSB; }, "wrong ELF architecture"},
    {"x86-64", [](std::vector<uint8_t> &i) { poke(i, 18, EM_X86_64, 2); }, "wrong ELF architecture"},
};

std::vector<uint8_t> small_image() {
  return Elf_builder().load(0, pattern(0x40, 1), 0x1000).build();
}

TEST_F(Elf_loader_test, HeaderErrorsGiveTheirTextInEveryUse) {
  // The same fault is met three ways: elf_walk returns -1 with the text and makes no callback,
  // while reserve_binary and load_binary wrap the text in their own panic messages.
  for (Bad_header const &bad : bad_headers) {
    SCOPED_TRACE(bad.what);
    std::vector<uint8_t> image = Elf_builder().load(at(0x100000), pattern(0x40, 1), 0x1000).build();
    bad.spoil(image);
    Module_desc mod = place(image);

    std::vector<Walk_call> calls;
    Walk_record w{mod, &calls, 0};
    const char *error = nullptr;
    EXPECT_EQ(elf_walk(record_call, &w, &error, nullptr), -1);
    EXPECT_STREQ(error, bad.error);
    EXPECT_TRUE(calls.empty());

    clear_output();
    EXPECT_REBOOT(reserve_binary(mod, Region::Kern, 0x200000));
    EXPECT_EQ(output(), crlf("  Scanning rom/image.elf -v\n") +
                            panic_text(std::string("\nCould not gather load section infos (") +
                                       bad.error + ")"));
    EXPECT_EQ(region_count(), 0u);

    clear_output();
    // One key is queued for each expected reboot after the test's first. The push at the end of a
    // round serves reserve_binary in the next round.
    console.keys.push_back('k');
    EXPECT_REBOOT(load_binary(mod, "[KERNEL]", 0));
    EXPECT_EQ(output(), crlf("  Loading rom/image.elf\n") +
                            panic_text(std::string("Can't load module (") + bad.error + ")\n"));
    console.keys.push_back('k');
  }
}

// --- bounds of module data ---------------------------------------------------

struct Malformed {
  const char *what;
  void (*spoil)(std::vector<uint8_t> &);
  const char *message;  // after "Invalid ELF image rom/image.elf -v: "
};

// Image: header, two program headers (0x40 + 2 * 0x38 = 0xb0), segment 0 at
// 0xb0 (0x40 bytes), segment 1 at 0xf0 (0x20 bytes); 0x110 bytes in all.
std::vector<uint8_t> two_segments(uint64_t paddr) {
  return Elf_builder()
      .load(paddr, pattern(0x40, 1), 0x1000)
      .load(paddr + 0x1000, pattern(0x20, 2), 0x1000)
      .build();
}

// The pokes hit e_phoff at 32 and e_phnum at 56 in the file header, and p_offset at 8, p_paddr at
// 24, p_filesz at 32 and p_memsz at 40 in a program header. Limits are missed by one byte where
// possible: a 0x70-byte table at 0xa1 ends at 0x111, one past 0x110. At 0xfffffffffffffff7 the
// same table's end wraps to 0x67, which a plain comparison of the sum would accept.
const Malformed malformed[] = {
    {"header table passes the end",
     [](std::vector<uint8_t> &i) { poke(i, 32, 0x110 - 0x70 + 1, 8); },
     "program header table at 0xa1 (112 bytes) lies outside the module's 272 bytes"},
    {"header table offset wraps",
     [](std::vector<uint8_t> &i) { poke(i, 32, ~0ull - 8, 8); },
     "program header table at 0xfffffffffffffff7 (112 bytes) lies outside the module's 272 bytes"},
    {"too many headers",
     [](std::vector<uint8_t> &i) { poke(i, 56, 5, 2); },
     "program header table at 0x40 (280 bytes) lies outside the module's 272 bytes"},
    {"segment starts behind the end",
     [](std::vector<uint8_t> &i) { poke(i, Elf_builder::phdr(1) + 8, 0x111, 8); },
     "segment 1 file bytes at 0x111 (32 bytes) lie outside the module's 272 bytes"},
    {"segment ends one byte behind the end",
     [](std::vector<uint8_t> &i) { poke(i, Elf_builder::phdr(1) + 32, 0x21, 8); },
     "segment 1 file bytes at 0xf0 (33 bytes) lie outside the module's 272 bytes"},
    {"segment range wraps",
     [](std::vector<uint8_t> &i) {
       // 0x100 + 0xffffffffffffff7f wraps to 0x7f, which looks like an end inside the module. The
       // size is also above p_memsz, so the message shows that the file bounds are checked first.
       poke(i, Elf_builder::phdr(1) + 8, 0x100, 8);
       poke(i, Elf_builder::phdr(1) + 32, ~0ull - 0x80, 8);
     },
     "segment 1 file bytes at 0x100 (18446744073709551487 bytes) lie outside the module's 272 bytes"},
    {"file size above memory size",
     [](std::vector<uint8_t> &i) { poke(i, Elf_builder::phdr(1) + 40, 0x1f, 8); },
     "segment 1 has p_filesz 0x20 above p_memsz 0x1f"},
    {"segment passes the top of the address space",
     [](std::vector<uint8_t> &i) {
       // A size of 0x1000 would end exactly at 2^64; the extra byte makes the sum wrap to 1.
       poke(i, Elf_builder::phdr(1) + 24, 0xfffffffffffff000ull, 8);
       poke(i, Elf_builder::phdr(1) + 40, 0x1001, 8);
     },
     "segment 1 p_paddr 0xfffffffffffff000 + p_memsz 0x1001 runs past the end of the address space"},
    {"segment memory size wraps",
     [](std::vector<uint8_t> &i) {
       // The address is harmless here and the size is what wraps: 0x1000 + 0xfffffffffffff001
       // gives 1 in 64 bits.
       poke(i, Elf_builder::phdr(1) + 24, 0x1000, 8);
       poke(i, Elf_builder::phdr(1) + 40, 0xfffffffffffff001ull, 8);
     },
     "segment 1 p_paddr 0x1000 + p_memsz 0xfffffffffffff001 runs past the end of the address space"},
    {"bad header that is not loadable",
     [](std::vector<uint8_t> &i) {
       // Changing the type to PT_NOTE shows that file bounds hold for headers that are never
       // loaded, too.
       poke(i, Elf_builder::phdr(1), PT_NOTE, 4);
       poke(i, Elf_builder::phdr(1) + 8, 0x200, 8);
     },
     "segment 1 file bytes at 0x200 (32 bytes) lie outside the module's 272 bytes"},
};

TEST_F(Elf_loader_test, MalformedImagesStopBeforeAnythingIsReservedOrCopied) {
  for (Malformed const &bad : malformed) {
    SCOPED_TRACE(bad.what);
    std::vector<uint8_t> image = two_segments(at(0x100000));
    bad.spoil(image);
    Module_desc mod = place(image);
    // Segment 0 is valid in each case. If headers were checked one at a time while copying, its
    // first byte, 1, would replace the 0xaa before segment 1 was rejected.
    memset(arena.ptr(0x100000), 0xaa, 0x2000);
    std::string expected = panic_text(std::string("Invalid ELF image rom/image.elf -v: ") + bad.message);

    clear_output();
    EXPECT_REBOOT(reserve_binary(mod, Region::Root, 0));
    EXPECT_EQ(output(), crlf("  Scanning rom/image.elf -v\n") + expected);
    EXPECT_EQ(region_count(), 0u);

    clear_output();
    console.keys.push_back('k');
    EXPECT_REBOOT(load_binary(mod, "[ROOTTASK]", 0));
    EXPECT_EQ(output(), crlf("  Loading rom/image.elf\n") + expected);
    EXPECT_EQ(arena.ptr(0x100000)[0], 0xaa) << "segment 0 copied before the check";
    console.keys.push_back('k');
  }
}

// Loading tells whether the entry lies in a loaded segment with execute
// permission.
TEST_F(Elf_loader_test, LoadingTellsWhetherTheEntryIsInTheCode) {
  const uint64_t code = at(0x100000), data = at(0x102000);
  // Membership goes by memory size, not file size: code + 0xfff counts although only 0x40 bytes
  // come from the file. code + 0x1000 is covered by a note only, and data is loaded without
  // execute permission, so neither counts.
  struct Case {
    uint64_t entry;
    bool inside;
  } cases[] = {{code, true},      {code + 0xfff, true}, {code + 0x1000, false},
               {code - 1, false}, {data, false},        {0xdead0000, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(hex(c.entry));
    fresh();
    Module_desc mod = place(Elf_builder()
                                .entry(c.entry)
                                .load(code, pattern(0x40, 1), 0x1000, 0x1000, PF_R | PF_X)
                                .load(data, pattern(0x40, 2), 0x1000, 0x1000, PF_R | PF_W)
                                .header(PT_NOTE, code + 0x1000, 0x1000)
                                .build());
    ASSERT_EQ(reserve_binary(mod, Region::Root, 0), 0u);
    // Starts with the wrong answer, so load_binary has to write the flag in both outcomes.
    bool in_code = !c.inside;
    EXPECT_EQ(load_binary(mod, "[ROOTTASK]", 0, &in_code), c.entry);
    EXPECT_EQ(in_code, c.inside);
  }
  Module_desc mod = place(Elf_builder()
                              .load(code, pattern(0x40, 1), 0x1000, 0x1000, PF_R | PF_X)
                              .load(data, pattern(0x40, 2), 0x1000, 0x1000, PF_R | PF_W)
                              .build());
  clear_output();
  // Only the segment with PF_X is listed. The second argument is added to its addresses, and the
  // printed end is the last byte, code + 0x40fff.
  print_executable_segments(mod, 0x40000);
  EXPECT_EQ(output(), crlf("  executable segment [" + hex(code + 0x40000) + "-" + hex(code + 0x40fff) + "]\n"));
}

TEST_F(Elf_loader_test, TruncatedHeaderStops) {
  std::vector<uint8_t> image = small_image();
  // One byte short of the 64-byte header. Magic, class and machine are still intact, so only the
  // length check can stop this image.
  image.resize(63);
  EXPECT_REBOOT(reserve_binary(place(image), Region::Root, 0));
  EXPECT_THAT(output(), EndsWith(panic_text(
                            "Invalid ELF image rom/image.elf -v: the ELF header needs 64 bytes, "
                            "the module has 63")));
}

TEST_F(Elf_loader_test, SegmentEndingAtTheModuleEndAndEmptyHeadersAreAccepted) {
  std::vector<uint8_t> image = Elf_builder()
                                   .header(PT_GNU_STACK, 0, 0)  // offset, sizes: all 0
                                   .load(at(0x100000), pattern(0x40, 1), 0x1000)
                                   .load(at(0x101000), pattern(0x20, 2), 0x1000)
                                   .build();
  // Guards the premise of the test: the last segment must end exactly at the end of the module.
  // Its header index is 2 because the stack header takes index 0.
  ASSERT_EQ(le_read64(&image[Elf_builder::phdr(2) + 8]) + 0x20, image.size());
  Module_desc mod = place(image);
  EXPECT_EQ(reserve_binary(mod, Region::Root, 0), 0u);
  EXPECT_EQ(region_count(), 2u);
  EXPECT_EQ(load_binary(mod, "[ROOTTASK]", 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(arena.ptr(0x101000), arena.ptr(0x101020)), pattern(0x20, 2));
}

// --- images without memory ----------------------------------------------------

TEST_F(Elf_loader_test, ImageWithoutLoadableSegmentsReservesAndCopiesNothing) {
  // The first image has no program headers at all. The second names addresses in RAM, but only in
  // note and dynamic headers, which reserve nothing, copy nothing and, without a loadable segment,
  // cause no relocation either.
  std::vector<std::vector<uint8_t>> images = {
      Elf_builder().entry(0x4711).build(),
      Elf_builder().entry(0x4711).header(PT_NOTE, at(0x100000), 0x100).header(PT_DYNAMIC, at(0x100000), 0x10).build(),
  };
  for (auto const &image : images) {
    memset(arena.ptr(0x100000), 0xaa, 0x100);
    Module_desc mod = place(image);
    clear_output();
    EXPECT_EQ(reserve_binary(mod, Region::Root, 0), 0u);
    EXPECT_EQ(region_count(), 0u);
    EXPECT_EQ(load_binary(mod, "[ROOTTASK]", 0), 0x4711u);
    EXPECT_EQ(output(), crlf("  Scanning rom/image.elf -v\n  Loading rom/image.elf\n"));
    EXPECT_EQ(arena.ptr(0x100000)[0], 0xaa);
  }
}

TEST_F(Elf_loader_test, SegmentsAreCopiedAndTheirRestCleared) {
  struct Case {
    // The cases are zero fill only, copy plus fill, copy only, and neither. In the last one
    // dest[c.memsz] is the very first byte, so it must keep its 0xaa.
    size_t filesz;
    uint64_t memsz;
  } cases[] = {{0, 4096}, {100, 4096}, {4096, 4096}, {0, 0}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.filesz);
    fresh();
    unsigned char *dest = arena.ptr(0x100000);
    // Twice the largest segment size is filled, so the byte just behind the segment has a known
    // value by which an overrun shows.
    memset(dest, 0xaa, 0x2000);
    std::vector<uint8_t> bytes = pattern(c.filesz, 3);
    Module_desc mod = place(Elf_builder().entry(at(0x100000)).load(at(0x100000), bytes, c.memsz).build());

    EXPECT_EQ(reserve_binary(mod, Region::Pager0, 0), 0u);
    EXPECT_EQ(region_count(), c.memsz ? 1u : 0u);
    EXPECT_EQ(load_binary(mod, "[PAGER0]", 0), at(0x100000));
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + c.filesz), bytes);
    for (uint64_t i = c.filesz; i < c.memsz; ++i) ASSERT_EQ(dest[i], 0) << i;
    EXPECT_EQ(dest[c.memsz], 0xaa) << "written behind the segment";
  }
}

TEST_F(Elf_loader_test, SegmentWithoutMemoryIsIgnoredEvenWithFileBytes) {
  memset(arena.ptr(0x100000), 0xaa, 0x100);
  // 16 file bytes above a memory size of 0 are no error here, unlike 0x20 above 0x1f in the
  // malformed cases: a segment that takes no memory is skipped.
  Module_desc mod = place(Elf_builder().entry(7).load(at(0x100000), pattern(16, 1), 0).build());
  EXPECT_EQ(reserve_binary(mod, Region::Root, 0), 0u);
  EXPECT_EQ(region_count(), 0u);
  EXPECT_EQ(load_binary(mod, "[ROOTTASK]", 0), 7u);
  EXPECT_EQ(arena.ptr(0x100000)[0], 0xaa);
}

// --- relocation -------------------------------------------------------------

TEST_F(Elf_loader_test, DynamicImageOutsideRamMovesToLowestFitWithLargestAlignment) {
  struct Case {
    int64_t at;  // image's own addresses, relative to the arena
    const char *offset_text;
  } cases[] = {
      {int64_t(Outside), " (offset -0x3fe0000)"},
      {-0x1000000, " (offset +0x1020000)"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.offset_text);
    fresh();
    // The obstacles cover 0-0x2fff and 0x10000-0x1ffff. At 0 the image's code would start at
    // 0x1000, inside the first one, and at 0x10000 it would hit the second, so 0x20000 is the
    // lowest 64 KiB step left.
    add_region(0, 0x3000, ".bootstrap", Region::Boot);
    add_region(0x10000, 0x10000, ".mbi_rt", Region::Root, 7);
    uint64_t x = arena.base() + c.at;
    std::vector<uint8_t> code = pattern(0x80, 5), data = pattern(0x30, 9);
    // The segments ask for 4 KiB and 64 KiB. The larger alignment governs the whole image, because
    // both segments move by one common offset and keep their distance.
    Module_desc mod = place(Elf_builder()
                                .entry(x + 0x1010)
                                .load(x + 0x1000, code, 0x3000, 0x1000)
                                .load(x + 0x8000, data, 0x2000, 0x10000, PF_R | PF_W)
                                .header(PT_DYNAMIC, x + 0x8000, 0x100)
                                .build());

    // The offset is unsigned and may stand for a move downwards. Adding it to x wraps modulo 2^64
    // to the right target, and the loader prints it as a signed number: 0x20000 - 0x4000000 is
    // -0x3fe0000.
    unsigned long long offset = reserve_binary(mod, Region::Root, 0);
    EXPECT_EQ(x + offset, at(0x20000)) << "64 KiB aligned, behind both obstacles";
    ASSERT_EQ(region_count(), 4u);
    EXPECT_EQ(region(2).begin(), at(0x21000));
    EXPECT_EQ(region(2).end(), at(0x23fff));
    EXPECT_EQ(region(3).begin(), at(0x28000));
    EXPECT_EQ(region(3).end(), at(0x29fff));

    clear_output();
    EXPECT_EQ(load_binary(mod, "[ROOTTASK]", offset), at(0x21010));
    EXPECT_EQ(output(), crlf(std::string("  Loading rom/image.elf") + c.offset_text + "\n"));
    EXPECT_EQ(std::vector<uint8_t>(arena.ptr(0x21000), arena.ptr(0x21080)), code);
    EXPECT_EQ(std::vector<uint8_t>(arena.ptr(0x28000), arena.ptr(0x28030)), data);
  }
}

TEST_F(Elf_loader_test, PlacementAlignmentHasTheKernelMinimumAndAtLeastOnePage) {
  // The alignment used is the largest of one page, min_align and p_align. p_align values of 0, 1
  // and 8 therefore end at 0x1000, and 0x3000, which is no power of two, is rounded up to 0x4000.
  struct Case {
    Region::Type type;
    unsigned long min_align;
    uint64_t p_align;
    uint64_t target;  // relative to the arena
  } cases[] = {
      {Region::Kern, 0x200000, 0x10000, 0x200000},
      {Region::Root, 0, 0x10000, 0x10000},
      {Region::Root, 0, 0, 0x1000},
      {Region::Root, 0, 1, 0x1000},
      {Region::Root, 0, 8, 0x1000},
      {Region::Pager0, 0, 0x3000, 0x4000},
      {Region::Kern, 0x200000, 0x400000, 0x400000},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.p_align);
    fresh();
    // A few occupied bytes at the start rule out offset 0. The first fit is then the first
    // multiple of the alignment, so the target shows directly which alignment was used.
    add_region(0, 0x11, ".bootstrap", Region::Boot);
    uint64_t x = arena.base() + Outside;  // aligned to 2 MiB and more
    Module_desc mod = place(Elf_builder()
                                .load(x, pattern(0x10, 1), 0x1000, c.p_align)
                                .header(PT_DYNAMIC, x, 0x10)
                                .build());
    unsigned long long offset = reserve_binary(mod, c.type, c.min_align);
    EXPECT_EQ(x + offset, at(c.target));
  }
}

TEST_F(Elf_loader_test, RelocAttributeMovesDynamicImagesWhoseAddressesAreFree) {
  // The image's own range is free RAM, so nothing but the attribute can move it. The key must
  // match in full and have a value that is not empty, and PT_DYNAMIC is still required. A moved
  // image lands at 0x3000, right behind the bootstrap region.
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool attrs_given, dynamic, moved;
  } cases[] = {
      {"no attributes", {}, false, true, false},
      {"reloc with a value", {{"reloc", "1"}}, true, true, true},
      {"reloc behind another key", {{"nodes", "0"}, {"reloc", "yes"}}, true, true, true},
      {"empty reloc", {{"reloc", ""}}, true, true, false},
      {"longer key", {{"relocate", "1"}}, true, true, false},
      {"reloc without PT_DYNAMIC", {{"reloc", "1"}}, true, false, false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    add_region(0, 0x3000, ".bootstrap", Region::Boot);
    // Kept in a named variable so that the pointer from c_str() stays valid while reserve_binary
    // may read the attributes.
    std::string attrs = attr_records(c.attrs);
    Elf_builder b;
    b.load(at(0x400000), pattern(0x10, 1), 0x2000);
    if (c.dynamic) b.header(PT_DYNAMIC, at(0x400000), 0x10);
    Module_desc mod = place(b.build(), Image_name, c.attrs_given ? attrs.c_str() : nullptr);
    unsigned long long offset = reserve_binary(mod, Region::Root, 0);
    EXPECT_EQ(at(0x400000) + offset, c.moved ? at(0x3000) : at(0x400000));
  }
}

TEST_F(Elf_loader_test, ImageWithoutDynamicKeepsItsAddressesAndFailsToLoadOutsideRam) {
  uint64_t x = arena.base() + Outside;
  Module_desc mod = place(Elf_builder().load(x, pattern(0x10, 1), 0x2000).build());
  // Reserving accepts the range and records it as a region; the comparison with RAM is made only
  // by load_binary. Without PT_DYNAMIC there is no way to move the image.
  EXPECT_EQ(reserve_binary(mod, Region::Root, 0), 0u);
  ASSERT_EQ(region_count(), 1u);
  EXPECT_EQ(region(0).begin(), x);

  clear_output();
  EXPECT_REBOOT(load_binary(mod, "[ROOTTASK]", 0));
  char ram[100];
  // The RAM line ends with the last byte, whereas the binary region in the same message ends one
  // past its last byte, at x + 0x2000.
  snprintf(ram, sizeof ram, "  RAM: %016llx - %016llx: %lldkB\n", (unsigned long long)at(0),
           (unsigned long long)at(Arena_size - 1), (long long)(Arena_size >> 10));
  EXPECT_EQ(output(), crlf("  Loading rom/image.elf\n"
                           "To be loaded binary region is out of memory region.\n"
                           " Binary region: " + hex(x) + " - " + hex(x + 0x2000) + "\n" + ram) +
                          panic_text("Binary outside memory"));
}

TEST_F(Elf_loader_test, ModuleImagesAreNoObstacleOnlyByTheirNamePointer) {
  // A separate array has its own address. A region is ignored as an obstacle only if its name is
  // the pointer module_region_name itself, so this one blocks the image whatever its text says.
  static const char same_text[] = ".Module";
  struct Case {
    const char *name;
    bool moved;
  } cases[] = {{module_region_name, false}, {same_text, true}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.moved);
    fresh();
    add_region(0x400000, 0x1000, c.name, Region::Boot, 3);
    Module_desc mod = place(Elf_builder()
                                .load(at(0x400000), pattern(0x10, 1), 0x1000)
                                .header(PT_DYNAMIC, at(0x400000), 0x10)
                                .build());
    unsigned long long offset = reserve_binary(mod, Region::Kern, 0x200000);
    // Nothing else is reserved, so the displaced image gets the lowest 2 MiB step, the start of
    // the arena.
    EXPECT_EQ(at(0x400000) + offset, c.moved ? at(0) : at(0x400000));
    EXPECT_EQ(region_count(), 2u);
  }
}

TEST_F(Elf_loader_test, NotEnoughFreeMemoryForARelocatedImage) {
  // The image needs one page more than all RAM, so no offset could fit even with an empty region
  // list. It has no file bytes, which keeps the module itself small.
  Module_desc mod = place(Elf_builder()
                              .load(arena.base() + Outside, {}, Arena_size + 0x1000)
                              .header(PT_DYNAMIC, arena.base() + Outside, 0x10)
                              .build());
  EXPECT_REBOOT(reserve_binary(mod, Region::Root, 0));
  EXPECT_EQ(output(), crlf("  Scanning rom/image.elf -v\n") +
                          panic_text("Not enough free memory to load binary"));
}

TEST_F(Elf_loader_test, OverlappingImagesStopWithTheOverlapReport) {
  Module_desc first = arena.place(Image_offset, Elf_builder().load(at(0x400000), {}, 0x2000).build(),
                                  "rom/first");
  // The module lies 0x10000 further on so that both images exist at once. The segments share
  // 0x401000-0x401fff, and neither image has PT_DYNAMIC, so the second cannot step aside.
  Module_desc second = arena.place(Image_offset + 0x10000,
                                   Elf_builder().load(at(0x401000), {}, 0x2000).build(),
                                   "rom/second arg");
  EXPECT_EQ(reserve_binary(first, Region::Kern, 0x200000), 0u);
  clear_output();
  EXPECT_REBOOT(reserve_binary(second, Region::Root, 0));
  EXPECT_EQ(output(),
            crlf("  Scanning rom/second arg\n"
                 "  New region for list regions:\t" +
                 region_line(at(0x401000), at(0x402fff), "Root  ", "rom/second") +
                 "  overlaps with:         \t" +
                 region_line(at(0x400000), at(0x401fff), "Kern  ", "rom/first") +
                 "Regions of list 'regions'\n" +
                 region_line(at(0x400000), at(0x401fff), "Kern  ", "rom/first")) +
                panic_text("region overlap"));
  // The clash is found before the new region is stored, so the list still holds just the first
  // image.
  EXPECT_EQ(region_count(), 1u);
}

// --- regions of the three kinds --------------------------------------------------

TEST_F(Elf_loader_test, RegionsCarryTypeSubTypeAndFlagOfTheirKind) {
  struct Case {
    Region::Type type;
    unsigned long min_align;
    unsigned sub_type;
    bool kip_flag;
  } cases[] = {
      {Region::Kern, 0x200000, 0, false},
      {Region::Pager0, 0, 0, true},
      {Region::Root, 0, 7, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(int(c.type));
    fresh();
    Module_desc mod = place(Elf_builder()
                                .load(at(0x400000), pattern(0x20, 1), 0x1800)
                                .load(at(0x402000), {}, 0)  // no memory: no region
                                .header(PT_NOTE, at(0x403000), 0x100)
                                .load(at(0x402000), {}, 0x100)
                                .build());
    EXPECT_EQ(reserve_binary(mod, c.type, c.min_align), 0u);
    ASSERT_EQ(region_count(), 2u);
    // Region ends are inclusive and not rounded to pages: 0x400000 + 0x1800 - 1 is 0x4017ff.
    const uint64_t ends[2][2] = {{at(0x400000), at(0x4017ff)}, {at(0x402000), at(0x4020ff)}};
    for (unsigned i = 0; i < 2; ++i) {
      EXPECT_EQ(region(i).begin(), ends[i][0]);
      EXPECT_EQ(region(i).end(), ends[i][1]);
      // For C strings EXPECT_EQ compares addresses, so the region has to hold the module's own
      // name pointer, arguments included, and not a copy.
      EXPECT_EQ(region(i).name(), Image_name);
      EXPECT_EQ(region(i).type(), c.type);
      EXPECT_EQ(region(i).sub_type(), c.sub_type);
      EXPECT_EQ(region(i).kip_flag(), c.kip_flag);
    }
  }
}

// The regions list stores no region of one byte; a segment of one byte must
// still keep later placements off it (found by fuzzing: its clearing wrote
// into memory nothing had reserved).
TEST_F(Elf_loader_test, ASegmentOfOneByteIsHeldWithTheByteBehindIt) {
  Module_desc mod = place(Elf_builder().load(at(0x400000), {}, 1).build());
  EXPECT_EQ(reserve_binary(mod, Region::Root, 0), 0u);
  ASSERT_EQ(region_count(), 1u);
  EXPECT_EQ(region(0).begin(), at(0x400000));
  // An inclusive end equal to the start would mean one byte, which the list does not store, so the
  // region is widened to two bytes.
  EXPECT_EQ(region(0).end(), at(0x400001));
  EXPECT_TRUE(regions_list.find(Region(at(0x400000), at(0x400000) + 0x10)));

  // Against a region right behind it the byte is held by that neighbour's
  // side alone: no overlap is reported, nothing fits between.
  fresh();
  add_region(0x400001, 0x1000, ".next", Region::Boot);
  // Widened, the segment would reach 0x400001, the first byte of .next, and be reported as an
  // overlap. Instead no region is added and the count stays at 1.
  Module_desc tight = place(Elf_builder().load(at(0x400000), {}, 1).build());
  EXPECT_EQ(reserve_binary(tight, Region::Root, 0), 0u);
  EXPECT_EQ(region_count(), 1u);
  EXPECT_EQ(output().find("region overlap"), std::string::npos);
}

TEST_F(Elf_loader_test, UnnamedImageGetsTheUnknownName) {
  Module_desc mod = place(Elf_builder().load(at(0x400000), {}, 0x100).build(), nullptr);
  reserve_binary(mod, Region::Root, 0);
  ASSERT_EQ(region_count(), 1u);
  EXPECT_STREQ(region(0).name(), ".[Unknown]");
  clear_output();
  load_binary(mod, "[ROOTTASK]", 0);
  EXPECT_EQ(output(), crlf("  Loading [ROOTTASK]\n"));
}

// --- loading -------------------------------------------------------------------

TEST_F(Elf_loader_test, LoadingRenamesRegionsToTheModulesCurrentName) {
  std::vector<uint8_t> image = Elf_builder()
                                   .load(at(0x400000), pattern(0x20, 1), 0x1000)
                                   .load(at(0x402000), pattern(0x20, 2), 0x1000)
                                   .build();
  // Two arrays with equal text but different addresses. The pointer comparison at the end tells
  // whether load_binary replaced the name or left the one stored by reserve_binary.
  static const char old_name[] = "rom/kernel";
  static const char new_name[] = "rom/kernel";  // the same text at its new place
  Module_desc before = place(image, old_name);
  reserve_binary(before, Region::Kern, 0x200000);
  Module_desc after = arena.place(0x1900000, image, new_name);
  load_binary(after, "[KERNEL]", 0);
  ASSERT_EQ(region_count(), 2u);
  EXPECT_EQ(region(0).name(), new_name);
  EXPECT_EQ(region(1).name(), new_name);
}

TEST_F(Elf_loader_test, LoadingTakesTheModuleImageOut) {
  std::vector<uint8_t> image = Elf_builder().load(at(0x400000), {}, 0x100).build();
  // The image is far smaller than a page. The module region is taken out if it covers the image
  // rounded up to a page or matches the exact bytes. A larger region keeps the parts on both sides
  // of that page, and one that ends a byte short stays whole.
  const uint64_t start = at(Image_offset), end = start + image.size();
  struct Case {
    const char *what;
    uint64_t begin, last;
    std::vector<std::pair<uint64_t, uint64_t>> left;
  } cases[] = {
      {"page-rounded", start, start + 0xfff, {}},
      {"exact", start, end - 1, {}},
      {"larger", start - 0x1000, start + 0x1fff, {{start - 0x1000, start - 1}, {start + 0x1000, start + 0x1fff}}},
      {"neither", start, end - 2, {{start, end - 2}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // This has the same type and sub type as the regions of the image's segments, so the loop
    // below can tell them apart only by the name pointer.
    regions_list.add(Region(c.begin, c.last, module_region_name, Region::Root, 7));
    Module_desc mod = place(image);
    reserve_binary(mod, Region::Root, 0);
    load_binary(mod, "[ROOTTASK]", 0);
    std::vector<std::pair<uint64_t, uint64_t>> left;
    for (Region const &r : regions_list)
      if (r.name() == module_region_name) left.push_back({r.begin(), r.end()});
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(Elf_loader_test, LoadingWithoutReservedRegionStops) {
  Module_desc mod = place(Elf_builder().load(at(0x400000), pattern(8, 1), 0x100).build());
  EXPECT_REBOOT(load_binary(mod, "[KERNEL]", 0));
  EXPECT_EQ(output(), crlf("  Loading rom/image.elf\ncould not find " + hex(at(0x400000)) +
                           "\nRegions of list 'regions'\n") +
                          panic_text("Oops: region for module not found\n"));
  // Byte 7 is the last one of the segment, so the copy was complete before the lookup of its
  // region failed. The region must therefore be reserved first; load_binary does not check that
  // before it writes.
  EXPECT_EQ(arena.ptr(0x400000)[7], pattern(8, 1)[7]) << "nothing is undone";
}

// --- the loader's own region -----------------------------------------------------

class Shifted_platform : public Test_platform {
public:
  // The shift of 4 GiB exceeds the addresses used below, so a bound that skipped the translation
  // would stand out at once.
  unsigned long long image_to_phys(unsigned long long a) override { return a + 0x100000000ull; }
};

TEST_F(Elf_loader_test, BootstrapRegionCoversCodeToImageEndThroughImageToPhys) {
  Shifted_platform shifted;
  // current_platform now points at a local object, and the fake image data is global. The test
  // uses only non-fatal EXPECT checks, so the restoring lines at the end are reached even after a
  // mismatch.
  current_platform = &shifted;
  Fake_loader_image saved = fake_loader_image;
  uint64_t saved_end = image_end();
  fake_loader_image.code_start = 0x41000;
  le_write64(image_info_field(boot_image::ii_image_end), 0x95000);

  Region r = bootstrap_region(*current_platform);
  EXPECT_EQ(r.begin(), 0x100041000u);
  // The stored image end is one past the last byte while a region's end is inclusive: 0x95000 - 1
  // + 0x100000000 is 0x100094fff.
  EXPECT_EQ(r.end(), 0x100094fffu);
  EXPECT_STREQ(r.name(), ".bootstrap");
  EXPECT_EQ(r.type(), Region::Boot);
  EXPECT_EQ(r.sub_type(), 0);
  EXPECT_FALSE(r.kip_flag());

  le_write64(image_info_field(boot_image::ii_image_end), saved_end);
  fake_loader_image = saved;
  current_platform = &platform;
}

}  // namespace
