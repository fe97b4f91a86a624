// Finding the KIP and the kernel options record in the loaded kernel: through
// their program headers, by the scan and the assumed page, the checks before
// either is accepted, the feature strings and the "-utest_opts=" value.
#include <gmock/gmock.h>
#include <string.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/kip_discovery.h"
#include "support/handoff_fixture.h"

using ::testing::EndsWith;

namespace {

// Places KIPs and options records in arena memory that stands for a loaded kernel, then checks
// which address the lookup functions return, what they print and when they panic. The ELF image
// built for a case only supplies program headers; the pages and records are written straight into
// the arena. Locations are kept as arena offsets and turned into addresses by at() or pointers by
// ptr(). A lookup accepts only what lies in regions of type Kern, so each case needs its region in
// place before the call. The last tests work on the feature strings inside a KIP page.
constexpr uint64_t Kernel = 0x200000;  // the loaded kernel's Kern region in the arena
constexpr uint64_t Kernel_size = 0x10000;
constexpr uint64_t Image_offset = 0x1800000;
constexpr uint32_t Pt_kip = kip::pt_kip;
constexpr uint32_t Pt_koptions = kip::pt_koptions;
// Marks "nothing found" in the case tables. Zero cannot serve for that, since it is a valid
// offset: node 0's page or record starts its segment.
constexpr uint64_t None = ~0ull;

const char too_old[] = "could not find kernel info page, maybe your kernel is too old";

// Goes through %p because its textual form is up to the C library; a fixed prefix or width here
// could differ from the printed line.
std::string pointer_text(uint64_t a) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", reinterpret_cast<void *>(a));
  return buf;
}

class Kip_discovery_test : public Handoff_test {
protected:
  void SetUp() override {
    Handoff_test::SetUp();
    add_kernel_region();
  }

  // For use between cases: a KIP or record left by an earlier case could otherwise be found by the
  // next one.
  void fresh() {
    reset_memory();
    add_kernel_region();
  }

  void add_kernel_region() {
    add_ram(0, Arena_size);
    add_region(Kernel, Kernel_size, "rom/kernel", Region::Kern);
  }

  uint64_t at(uint64_t offset) { return arena.at(offset); }

  // A KIP: magic "Q9", 0xE6, "K" and the node byte.
  void put_kip(uint64_t offset, unsigned node, bool magic = true) {
    // With magic false the four bytes are left as they are, so the place must not hold a magic
    // from before.
    unsigned char *p = arena.ptr(offset);
    static const unsigned char m[4] = {'Q', '9', 0xe6, 'K'};
    if (magic) memcpy(p, m, 4);
    p[0x19] = uint8_t(node);
  }

  // A kernel options record: magic "CK9Q", version, node at 188.
  void put_options(uint64_t offset, uint32_t node, uint32_t version = 4, bool magic = true) {
    unsigned char *p = arena.ptr(offset);
    if (magic) memcpy(p, "CK9Q", 4);
    le_write32(p + 4, version);
    le_write32(p + 188, node);
  }

  Module_desc kernel(Elf_builder const &b) {
    return arena.place(Image_offset, b.build(), "rom/kernel -v");
  }
  // The load segment is program header 0 and the header under test is number 1, the index used by
  // phdr(1) and by the "segment 1" message. The load segment has no file bytes, so the image stays
  // tiny while its memory size spans the kernel region.
  Module_desc kernel_with(uint32_t type, uint64_t paddr, uint64_t memsz) {
    return kernel(Elf_builder().load(at(Kernel), {}, Kernel_size).header(type, paddr, memsz));
  }
  // Has no KIP or options header, which sends find_kip to the scan and find_kernel_options to the
  // assumed page.
  Module_desc plain_kernel() { return kernel(Elf_builder().load(at(Kernel), {}, Kernel_size)); }

  uint64_t addr(const void *p) { return reinterpret_cast<uint64_t>(p); }
  q9_kernel_info_t *kip_at(uint64_t offset) {
    return reinterpret_cast<q9_kernel_info_t *>(arena.ptr(offset));
  }
};

// --- KIP through its program header ------------------------------------------

TEST_F(Kip_discovery_test, KipSegmentPagesAreLookedAtWhileAKipFits) {
  struct Case {
    uint64_t size;
    unsigned node;
    uint64_t found;  // page offset in the segment, or None
    uint64_t offset;  // relocation offset of the kernel
  } cases[] = {
      {8192, 1, 0x1000, 0},     {8192, 0, 0, 0},          {4096 + 1000, 1, 0x1000, 0},
      {4096 + 1000, 2, None, 0}, {4096 + 700, 1, None, 0}, {759, 0, None, 0},
      {760, 0, 0, 0},           {12288, 2, 0x2000, 0},    {8192, 256, None, 0},
      {8192, 1, 0x1000, 0x123000},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " node " << c.node);
    fresh();
    const uint64_t seg = Kernel + 0x1000;
    // All three pages carry the magic, even where the segment is shorter. They also start pages of
    // the Kern region, so a null result shows that a kernel with a KIP header is not scanned as
    // well.
    for (unsigned n = 0; n < 3; ++n) put_kip(seg + n * 0x1000, n);
    // The header holds the address before relocation; find_kip has to add the offset to arrive at
    // the segment in the arena.
    Module_desc k = kernel_with(Pt_kip, at(seg) - c.offset, c.size);
    clear_output();

    q9_kernel_info_t *kip = find_kip(k, c.offset, c.node);
    if (c.found == None) {
      EXPECT_EQ(kip, nullptr);
      EXPECT_EQ(output(), "");
    } else {
      EXPECT_EQ(addr(kip), at(seg + c.found));
      EXPECT_EQ(output(), crlf("  found node " + std::to_string(c.node) +
                               " kernel info page (via ELF) at " +
                               pointer_text(at(seg + c.found)) + "\n"));
    }
  }
}

// The location is checked before the magic: the page at 0x400000 has neither, and the message
// names its place. A KIP starting 700 bytes before the kernel's end is refused because it would
// reach 60 bytes past it.
TEST_F(Kip_discovery_test, KipIsAcceptedOnlyInsideTheLoadedKernelAndWithItsMagic) {
  struct Case {
    const char *what;
    uint64_t seg;  // arena offset of the segment (8192 bytes)
    unsigned node;
    bool magic;
    uint64_t rejected;  // arena offset of the page named in the message
    const char *why;
  } cases[] = {
      {"outside the kernel", 0x400000, 0, true, 0x400000, "lies outside the loaded kernel"},
      {"reaching past the kernel's end", Kernel + Kernel_size - 700, 0, true,
       Kernel + Kernel_size - 700, "lies outside the loaded kernel"},
      {"second page outside", Kernel + Kernel_size - 0x1000, 1, true, Kernel + Kernel_size,
       "lies outside the loaded kernel"},
      {"without magic", Kernel + 0x1000, 0, false, Kernel + 0x1000, "has no kernel info page magic"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    Module_desc k = kernel_with(Pt_kip, at(c.seg), 8192);
    // Writes only where a whole KIP fits into the kernel. In the "second page outside" case this
    // gives page 0 a valid KIP for node 0, so the search for node 1 moves on and the rejected page
    // is the second one.
    if (c.seg >= Kernel && c.seg + 760 <= Kernel + Kernel_size) put_kip(c.seg, 0, c.magic);
    clear_output();
    console.keys.push_back('k');
    EXPECT_REBOOT(find_kip(k, 0, c.node));
    EXPECT_EQ(output(), crlf("  kernel info page at " + hex(at(c.rejected)) + " " + c.why + "\n") +
                            panic_text(too_old));
  }
}

// The KIP has 0x100 of its 760 bytes in the first region and the other 504 in the adjoining one.
// Being inside the kernel thus means being covered by Kern regions together, not by a single one.
TEST_F(Kip_discovery_test, KipMayStraddleTwoKernRegions) {
  const uint64_t kip = Kernel + Kernel_size - 0x100;
  add_region(Kernel + Kernel_size, 0x1000, "rom/kernel", Region::Kern);
  put_kip(kip, 0);
  EXPECT_EQ(addr(find_kip(kernel_with(Pt_kip, at(kip), 760), 0, 0)), at(kip));
}

// Both lookups must refuse a broken header instead of searching on. The image is a 64-byte ELF
// header and two 56-byte program headers, 176 bytes or 0xb0 in all, so a single byte of file data
// at that offset is already outside.
TEST_F(Kip_discovery_test, KipAndOptionsSegmentsWithBadFileRangeStopNamingTheKernel) {
  for (uint32_t type : {Pt_kip, Pt_koptions}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> image =
        Elf_builder().load(at(Kernel), {}, Kernel_size).header(type, at(Kernel), 8192).build();
    poke(image, Elf_builder::phdr(1) + 8, image.size(), 8);  // p_offset at the end...
    poke(image, Elf_builder::phdr(1) + 32, 1, 8);            // ...and one byte of file data
    Module_desc k = arena.place(Image_offset, image, "rom/kernel -v");
    clear_output();
    console.keys.push_back('k');
    if (type == Pt_kip)
      EXPECT_REBOOT(find_kip(k, 0, 0));
    else
      EXPECT_REBOOT(find_kernel_options(k, 0, 0, kip_at(Kernel)));
    EXPECT_EQ(output(), panic_text("Invalid ELF image rom/kernel -v: segment 1 file bytes at 0xb0 "
                                   "(1 bytes) lie outside the module's 176 bytes"));
  }
}

// --- KIP by the scan ------------------------------------------------------------

TEST_F(Kip_discovery_test, ScanTakesTheFirstPageStartWithTheMagicInKernRegions) {
  std::vector<Module_desc> kernels = {
      plain_kernel(),
      arena.place(Image_offset + 0x10000, std::vector<uint8_t>(64, 0x5a), "rom/kernel"),  // no ELF
  };
  add_region(0x100000, 0x1000, ".bootstrap", Region::Boot);
  put_kip(0x100000, 0);                      // not a Kern region
  // Index 1 is the Kern region because .bootstrap, though added later, has the lower address.
  regions_list.begin()[1].begin(at(Kernel + 0x10));  // the Kern region starts inside a page
  put_kip(Kernel, 0);                        // before the region
  put_kip(Kernel + 0x1800, 0);               // not at a page start
  put_kip(Kernel + 0x3000, 7);
  put_kip(Kernel + 0x5000, 0);
  for (Module_desc const &k : kernels) {
    for (unsigned node : {0u, 5u}) {
      clear_output();
      EXPECT_EQ(addr(find_kip(k, 0, node)), at(Kernel + 0x3000));
      EXPECT_EQ(output(), crlf("  found kernel info page at " + hex(at(Kernel + 0x3000)) + "\n"));
    }
  }
}

// The magic needs four bytes and the KIP 760. A 3-byte region therefore counts as having no magic,
// while in one of 0x100 bytes the magic is found and the KIP is then rejected with a line of its
// own.
TEST_F(Kip_discovery_test, ScanFindsNothingOrAKipThatDoesNotFit) {
  struct Case {
    const char *what;
    uint64_t kip;      // where the magic is, or None
    uint64_t region;   // size of the Kern region at Kernel + 0x4000
    const char *line;  // printed before the panic
  } cases[] = {
      {"no magic", None, 0x2000, ""},
      {"magic word not inside the region", Kernel + 0x4000, 3, ""},
      {"kip not inside the kernel", Kernel + 0x4000, 0x100, "lies outside the loaded kernel"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    // Uses reset_memory() and not fresh(), whose 64 KiB Kern region would cover the KIP and make
    // the small region meaningless.
    reset_memory();
    add_region(Kernel + 0x4000, c.region, "rom/kernel", Region::Kern);
    if (c.kip != None) put_kip(c.kip, 0);
    clear_output();
    console.keys.push_back('k');
    EXPECT_REBOOT(find_kip(plain_kernel(), 0, 0));
    std::string line = *c.line ? "  kernel info page at " + hex(at(c.kip)) + " " + c.line + "\n" : "";
    EXPECT_EQ(output(), crlf(line) + panic_text(too_old));
  }
}

// --- kernel options --------------------------------------------------------------

TEST_F(Kip_discovery_test, OptionsRecordOfTheNodeThroughItsProgramHeader) {
  const uint64_t seg = Kernel + 0x2000;
  put_options(seg, 0);
  put_options(seg + 192, 1);
  struct Case {
    uint64_t size, offset;
    unsigned node;
    uint64_t found;
  } cases[] = {{384, 0, 1, 192}, {384, 0, 0, 0}, {384, 0x40000, 1, 192}, {383, 0, 1, None}, {384, 0, 2, None}};
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " node " << c.node);
    Module_desc k = kernel_with(Pt_koptions, at(seg) - c.offset, c.size);
    clear_output();
    console.keys.push_back('k');
    if (c.found == None) {
      // A KIP at Kernel would put the assumed page at Kernel + 0x1000. The records are at Kernel +
      // 0x2000, so the two ways of finding them cannot be confused.
      EXPECT_REBOOT(find_kernel_options(k, c.offset, c.node, kip_at(Kernel)));
      EXPECT_EQ(output(), panic_text("Cannot find node in kernel options page"));
    } else {
      Kernel_options *o = find_kernel_options(k, c.offset, c.node, kip_at(Kernel));
      EXPECT_EQ(addr(o), at(seg + c.found));
      EXPECT_EQ(output(), crlf("  found node " + std::to_string(c.node) +
                               " kernel options (via ELF) at " + pointer_text(at(seg + c.found)) +
                               "\n"));
    }
  }
}

// The record is assumed at the KIP's end rounded up to a page. With 760 = 0x2f8 bytes, a KIP at
// 0x3d08 ends exactly at 0x4000 and the record is there; one byte later the end is 0x4001 and the
// record moves to 0x5000.
TEST_F(Kip_discovery_test, OptionsRecordAssumedInThePageBehindTheKip) {
  struct Case {
    uint64_t kip, record;
  } cases[] = {{Kernel + 0x3000, Kernel + 0x4000}, {Kernel + 0x3010, Kernel + 0x4000},
               {Kernel + 0x3d08, Kernel + 0x4000}, {Kernel + 0x3d09, Kernel + 0x5000}};
  for (auto const &c : cases) {
    SCOPED_TRACE(hex(c.kip));
    fresh();
    put_options(c.record, 9);  // the node is not looked at
    clear_output();
    EXPECT_EQ(addr(find_kernel_options(plain_kernel(), 0, 0, kip_at(c.kip))), at(c.record));
    EXPECT_EQ(output(), crlf("  assuming kernel options directly following the KIP.\n"));
  }
}

// Three checks in order: location, magic, version. The records outside the kernel have a good
// magic and version, so their location alone is the reason for the refusal. Starting 191 bytes
// before the kernel's end leaves the last byte of a record outside.
TEST_F(Kip_discovery_test, OptionsRecordIsCheckedBeforeItIsReturned) {
  const char outside[] = "lie outside the loaded kernel";
  struct Case {
    const char *what;
    bool via_elf;
    uint64_t record;
    bool magic;
    uint32_t version;
    const char *rejected;  // the line's reason, or null when the record is in the kernel
    const char *message;
  } cases[] = {
      {"no magic", true, Kernel + 0x2000, false, 4, nullptr, "Could not find kernel options page"},
      {"version 3", true, Kernel + 0x2000, true, 3, nullptr,
       "Cannot boot kernel with incompatible options version: 3, need 4"},
      {"assumed without magic", false, Kernel + 0x2000, false, 4, nullptr,
       "Could not find kernel options page"},
      {"assumed version 5", false, Kernel + 0x2000, true, 5, nullptr,
       "Cannot boot kernel with incompatible options version: 5, need 4"},
      {"segment outside the kernel", true, 0x400000, true, 4, outside,
       "Could not find kernel options page"},
      {"segment reaching past the kernel", true, Kernel + Kernel_size - 191, true, 4, outside,
       "Could not find kernel options page"},
      {"assumed page behind the kernel", false, Kernel + Kernel_size, true, 4, outside,
       "Could not find kernel options page"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    put_options(c.record, 0, c.version, c.magic);
    // Collects the lines in the order they are printed. The "found" line comes before the magic
    // and version checks, so it appears even when the panic follows, but a bad location replaces
    // it.
    std::string lines;
    if (!c.via_elf) lines += "  assuming kernel options directly following the KIP.\n";
    if (c.rejected)
      lines += "  kernel options at " + hex(at(c.record)) + " " + c.rejected + "\n";
    else if (c.via_elf)
      lines += "  found node 0 kernel options (via ELF) at " + pointer_text(at(c.record)) + "\n";
    Module_desc k = c.via_elf ? kernel_with(Pt_koptions, at(c.record), 192) : plain_kernel();
    clear_output();
    console.keys.push_back('k');
    // One page below the record, the KIP ends within its own page and rounding up gives the
    // record's address, as the assumed cases need.
    EXPECT_REBOOT(find_kernel_options(k, 0, 0, kip_at(c.record - 0x1000)));
    EXPECT_EQ(output(), crlf(lines) + panic_text(c.message));
  }
}

// --- feature strings --------------------------------------------------------------

const char Strings[] = "Tarvek 1.2\0arm:hyp\0utest_opts=XXXX\0";  // and the array's NUL

class Feature_strings_test : public Kip_discovery_test {
protected:
  void SetUp() override {
    Kip_discovery_test::SetUp();
    first = kip_at(Kernel);
    // The byte at 0x10 gives the place of the list in units of 16 bytes: 0x30 * 16 = 0x300, where
    // the strings are copied next.
    first->raw[0x10] = 0x30;
    memcpy(arena.ptr(Kernel + 0x300), Strings, sizeof Strings);
    arena.ptr(Kernel + 0x300)[sizeof Strings] = 'z';  // behind the list
  }
  q9_kernel_info_t *first = nullptr;
};

TEST_F(Feature_strings_test, OtherPageGetsTheListWithItsEnd) {
  q9_kernel_info_t *other = kip_at(Kernel + 0x1000);
  // Filled with 0xff so that every byte the copy touches shows. One byte too many would bring over
  // the 'z' behind the source list.
  memset(other, 0xff, 0x1000);
  copy_feature_strings(first, other);
  EXPECT_EQ(other->raw[0x10], 0x30);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(other) + 0x300, sizeof Strings),
            std::string(Strings, sizeof Strings));
  EXPECT_EQ(reinterpret_cast<unsigned char *>(other)[0x300 + sizeof Strings], 0xff);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(other)[0x2ff], 0xff);
  EXPECT_EQ(other->raw[0x11], 0xff);
}

// Source and destination may be the same page; the call must then leave all 4096 bytes alone.
TEST_F(Feature_strings_test, SamePageStaysAsItIs) {
  std::vector<unsigned char> before(arena.ptr(Kernel), arena.ptr(Kernel + 0x1000));
  copy_feature_strings(first, first);
  EXPECT_EQ(std::vector<unsigned char>(arena.ptr(Kernel), arena.ptr(Kernel + 0x1000)), before);
}

// The value ends at a blank or tab and overwrites the start of each placeholder; leftover filler
// stays, so abc in XXXXXX gives abcXXX. A shorter placeholder takes what fits and causes the
// warning, even if it has no room at all. The first string is the version and is skipped even when
// it looks like a placeholder. An empty value changes nothing and does not warn.
TEST_F(Feature_strings_test, UtestOptsFillEveryPlaceholder) {
  struct Case {
    const char *cmdline;
    std::vector<std::string> strings;   // version first
    std::vector<std::string> expected;
    bool warning;
  } cases[] = {
      {"kernel -utest_opts=abc", {"v", "utest_opts=XXXXXX"}, {"v", "utest_opts=abcXXX"}, false},
      {"kernel -utest_opts=abc", {"v", "utest_opts=XX"}, {"v", "utest_opts=ab"}, true},
      {"kernel -utest_opts=abc", {"v", "utest_opts=XXX"}, {"v", "utest_opts=abc"}, false},
      {"kernel -utest_opts=abc -x",
       {"v", "utest_opts=XXXX", "arm:hyp", "utest_opts=YYY"},
       {"v", "utest_opts=abcX", "arm:hyp", "utest_opts=abc"}, false},
      {"kernel -utest_opts=abcd\tx", {"v", "utest_opts=XXXXXX"}, {"v", "utest_opts=abcdXX"}, false},
      {"kernel -utest_opts= abc", {"v", "utest_opts=XX"}, {"v", "utest_opts=XX"}, false},
      {"kernel -utest_opts=abc", {"utest_opts=VVVV", "f"}, {"utest_opts=VVVV", "f"}, false},
      {"kernel -utest_opts=abc", {"v", "utest_opts="}, {"v", "utest_opts="}, true},
      {"kernel -utest_opts=abc", {"v", "xutest_opts=XXX"}, {"v", "xutest_opts=XXX"}, false},
      {"kernel -other=abc", {"v", "utest_opts=XXX"}, {"v", "utest_opts=XXX"}, false},
      {nullptr, {"v", "utest_opts=XXX"}, {"v", "utest_opts=XXX"}, false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(null)");
    std::string list;
    for (auto const &s : c.strings) list += s + '\0';
    std::string want;
    for (auto const &s : c.expected) want += s + '\0';
    memcpy(arena.ptr(Kernel + 0x300), list.data(), list.size());
    // Writes the empty string that ends the list. The page is not reset between cases, so without
    // it the remains of a longer earlier list would be read as further strings.
    arena.ptr(Kernel + 0x300)[list.size()] = 0;
    clear_output();
    fill_utest_opts(c.cmdline, first);
    // Compares one byte more than the strings, so a value that ran over the end of the list would
    // be noticed.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(arena.ptr(Kernel + 0x300)), want.size() + 1),
              want + '\0');
    EXPECT_EQ(output(), c.warning ? crlf("Warning: -utest_opts= argument too long for feature "
                                         "placeholder. Truncated to fit.\n")
                                  : "");
  }
}

}  // namespace
