// Faults the fuzz targets found, kept as cases: boot data whose header,
// records, strings, attribute lists or module data lie outside the loaded
// image, and kernel info pages whose descriptor slots or feature strings
// lie outside the loaded kernel. Each stops the boot with a message that
// names the culprit, before anything is written. And a devicetree whose
// interrupt cell count once wrapped a size check.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "boot_image_fixture.h"
#include "pkg/bootstrap/server/src/fdt.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/kip_discovery.h"
#include "support/elf_builder.h"
#include "support/fdt_builder.h"
#include "support/handoff_fixture.h"

using namespace boot_image;

namespace {

// --- boot data outside the loaded image -------------------------------------

constexpr unsigned long Image_at = 0x100000;

// The cases reach the image through these helpers. record(i) reads the first module offset from
// the header on each call, so it points elsewhere once a case has spoiled that field. Offsets are
// relative to the record that holds them and unsigned: a target in front of the record, such as
// start() - 0x1000, wraps to a value near 2^64.
class Damaged_boot_image_test : public Boot_image_test {
public:
  // For the spoiling steps of the cases.
  unsigned char *start() { return image(); }
  size_t image_size() const { return image_file.size(); }
  unsigned char *header() { return image() + info_field(ii_modinfo_offset); }
  unsigned char *record(unsigned i) {
    return header() + le_read64(header() + mh_first_module_offset) + mod_info_size * i;
  }
  // One past the last byte of the file, so image_end()[-1] is the last byte inside, and a part
  // that begins at image_end() is already outside.
  unsigned char *image_end() { return image() + image_file.size(); }
  // Field value that makes a record offset point at p.
  uint64_t offset_to(unsigned i, const unsigned char *p) { return uint64_t(p - record(i)); }
};

// Each round places a sound image, spoils one part of it, and expects init_modules_infos() to
// print the loaded range, name that part and reset.
TEST_F(Damaged_boot_image_test, EveryPartOutsideTheImageStopsTheBootNamingIt) {
  struct Case {
    const char *what;  // as the message names it
    // The lambdas get the fixture as a reference to the base class. The class that TEST_F derives
    // could not reach protected members through such a reference, which is why the helpers above
    // are public.
    std::function<void(Damaged_boot_image_test &)> spoil;
  };
  using T = Damaged_boot_image_test;
  // The first two offsets stay multiples of 8, so that only their place is wrong. For a file of
  // 0x1003 bytes they are 0x1008, behind the end, and 0xff8, which leaves 11 bytes, too few for
  // the header. The command line offset ~0ull - 10 is -11 modulo 2^64: a plain sum would wrap to
  // 11 bytes before the header, so the check must not rely on the sum alone.
  const Case cases[] = {
      {"module information header",
       [](T &t) { le_write64(image_info_field(ii_modinfo_offset), (t.image_size() + 7) & ~7ul); }},
      {"module information header",
       [](T &t) { le_write64(image_info_field(ii_modinfo_offset), (t.image_size() - 8) & ~7ul); }},
      {"loader command line", [](T &t) { le_write64(t.header() + mh_cmdline_offset, ~0ull - 10); }},
      {"loader command line",
       [](T &t) {
         // The string starts at the image's last byte, and that byte is not zero. Its start is
         // inside, but its terminator would have to be outside.
         t.image_end()[-1] = 'x';
         le_write64(t.header() + mh_cmdline_offset, uint64_t(t.image_end() - 1 - t.header()));
       }},
      {"module records", [](T &t) { le_write32(t.header() + mh_module_count, 100000); }},
      {"module records", [](T &t) { le_write64(t.header() + mh_first_module_offset, 1ull << 40); }},
      {"module record 1: name",
       [](T &t) { le_write64(t.record(1) + mi_name_offset, t.offset_to(1, t.image_end())); }},
      {"module record 2: command line", [](T &t) { le_write64(t.record(2) + mi_cmdline_offset, ~0ull); }},
      {"module record 0: second MD5 text",
       [](T &t) { le_write64(t.record(0) + mi_md5_alt_offset, t.offset_to(0, t.image_end() + 1)); }},
      {"module record 1: MD5 text",
       [](T &t) {
         // Four characters without a terminator fill the image's last bytes, so the start of the
         // text is inside and its end is not.
         memset(t.image_end() - 4, 'f', 4);
         le_write64(t.record(1) + mi_md5_offset, t.offset_to(1, t.image_end() - 4));
       }},
      {"module record 2: attribute list",
       [](T &t) { le_write64(t.record(2) + mi_attrs_offset, t.offset_to(2, t.image_end() - 2)); }},
      {"module record 0: attribute list",  // the value runs past the end
       [](T &t) {
         // The 5 is the length of "nodes" and 0xff the length of the value. The name ends with the
         // image's last byte, so not one of the 255 value bytes is inside.
         static const unsigned char list[] = {'A', 'T', 'T', 'R', 0x80, 5, 0xff, 'n', 'o', 'd', 'e', 's'};
         memcpy(t.image_end() - sizeof list, list, sizeof list);
         le_write64(t.record(0) + mi_attrs_offset, t.offset_to(0, t.image_end() - sizeof list));
       }},
      {"module record 0: attribute list",  // no end byte
       [](T &t) {
         memcpy(t.image_end() - 4, attr_tag, 4);
         le_write64(t.record(0) + mi_attrs_offset, t.offset_to(0, t.image_end() - 4));
       }},
      {"module record 1: data",
       [](T &t) { le_write64(t.record(1) + mi_start_offset, t.offset_to(1, t.image_end() - 0x10)); }},
      {"module record 2: data",
       [](T &t) { le_write64(t.record(2) + mi_start_offset, t.offset_to(2, t.start() - 0x1000)); }},
      {"module record 0: data", [](T &t) { le_write32(t.record(0) + mi_size, 0xffffffff); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A spoiled image would carry its damage into the next case, so each round resets the fixture
    // and places the image anew.
    reset();
    // The order here gives the record numbers in the messages: 0 kernel, 1 pager, 2 roottask. The
    // sizes matter too: the pager's 0x100 bytes, moved to 0x10 before the end, run 0xf0 bytes past
    // it.
    place({module_input(Mod_kernel, "kernel.elf", 0x2345, {{"nodes", "0"}}, "-v"),
           module_input(Mod_pager0, "pager.elf", 0x100), module_input(Mod_roottask, "roottask.elf", 0x1000)},
          Image_at);
    c.spoil(*this);
    // Taken after spoil(), which itself writes to the image. The comparison at the end of the
    // round then shows only what the loader changed, which must be nothing.
    std::vector<unsigned char> before(image(), image_end());
    clear_output();
    EXPECT_REBOOT(init_modules_infos(*current_platform));
    // The whole output is compared, so a second complaint or any further progress after the first
    // bad part would fail the case too.
    EXPECT_EQ(output(), crlf("  loaded image: [" + hex(arena.addr(Image_at)) + "-" +
                             hex(arena.addr(Image_at) + image_file.size()) + ")\n") +
                            panic_text(std::string("Damaged boot image: ") + c.what +
                                       " not inside the loaded image"));
    EXPECT_EQ(std::vector<unsigned char>(image(), image_end()), before);
  }
}

// Fields whose values would reach an assertion deeper in are named first.
TEST_F(Damaged_boot_image_test, DamagedFieldsAreNamedBeforeTheyReachAnAssertion) {
  struct Case {
    const char *what;
    std::function<void(Damaged_boot_image_test &)> spoil;
    // A function and not a string, because the texts hold addresses that are known only once the
    // image is placed. The size and image_end messages come without the line giving the loaded
    // range; the third case has it.
    std::function<std::string(Damaged_boot_image_test &)> message;
  };
  using T = Damaged_boot_image_test;
  const Case cases[] = {
      {"module of size 0", [](T &t) { le_write32(t.record(1) + mi_size, 0); },
       [](T &) { return panic_text("Damaged boot image: module record 1 (pager.elf): size 0"); }},
      // Linked at 0 and loaded at the arena: image_end 0 moves to the image base.
      {"image_end 0",
       [](T &t) {
         // The field counts from the link address 0, so 0 becomes the image base after relocation.
         // With the code starting at base + 0x1000, the image would end before its own code.
         le_write64(image_info_field(ii_image_end), 0);
         fake_loader_image.code_start = reinterpret_cast<unsigned long>(t.start()) + 0x1000;
       },
       [](T &t) {
         unsigned long base = reinterpret_cast<unsigned long>(t.start());
         return panic_text("Damaged boot image: image information header: image_end 0x" + hex(base) +
                           " is not behind the loader's code at 0x" + hex(base + 0x1000));
       }},
      // The firmware read the file only up to the header: zeros behind it.
      {"boot data behind the loaded file bytes",
       [](T &t) { fake_loader_image.loaded_data_end = reinterpret_cast<unsigned long>(t.header()); },
       [](T &t) {
         // The range printed here ends at the header and not at the file's size, since
         // loaded_data_end was lowered to it. The header starts exactly at the exclusive end, so
         // none of its bytes is inside.
         return crlf("  loaded image: [" + hex(reinterpret_cast<unsigned long>(t.start())) + "-" +
                     hex(reinterpret_cast<unsigned long>(t.header())) + ")\n") +
                panic_text("Damaged boot image: module information header not inside the loaded image");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Two of the cases write to fake_loader_image as well as to the image. The saved copy goes
    // back first, so that no case inherits a code_start or loaded_data_end set by an earlier one.
    fake_loader_image = saved_loader_image;
    place({module_input(Mod_kernel, "kernel.elf", 0x2345), module_input(Mod_pager0, "pager.elf", 0x100),
           module_input(Mod_roottask, "roottask.elf", 0x1000)},
          Image_at);
    c.spoil(*this);
    clear_output();
    EXPECT_REBOOT(init_modules_infos(*current_platform));
    EXPECT_EQ(output(), c.message(*this));
  }
}

// With "-noserial" on a sound loader command line, the checks behind it are
// silent and reset at once, as every panic after the option is: no output,
// no key waited for. A command line outside the image cannot be read.
TEST_F(Damaged_boot_image_test, NoserialSilencesTheChecksBehindTheCommandLine) {
  struct Case {
    const char *what;
    std::function<void(Damaged_boot_image_test &)> spoil;
    // False only where the command line itself is damaged: "-noserial" cannot be read from it, so
    // the message still appears.
    bool silent;
  };
  using T = Damaged_boot_image_test;
  const Case cases[] = {
      {"module of size 0", [](T &t) { le_write32(t.record(1) + mi_size, 0); }, true},
      {"image_end 0",
       [](T &t) {
         le_write64(image_info_field(ii_image_end), 0);
         fake_loader_image.code_start = reinterpret_cast<unsigned long>(t.start()) + 0x1000;
       },
       true},
      {"record outside", [](T &t) { le_write64(t.record(2) + mi_cmdline_offset, ~0ull); }, true},
      {"loader command line outside", [](T &t) { le_write64(t.header() + mh_cmdline_offset, ~0ull - 10); },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Each round starts from the recording console, whatever the previous run with "-noserial" did
    // to the console device.
    set_console_device(&console);
    fake_loader_image = saved_loader_image;
    place({module_input(Mod_kernel, "kernel.elf", 0x2345), module_input(Mod_pager0, "pager.elf", 0x100),
           module_input(Mod_roottask, "roottask.elf", 0x1000)},
          Image_at, "bootstrap -noserial");
    c.spoil(*this);
    // One key lies ready. A panic that waits would take it, so a count of 1 afterwards shows that
    // the reset came without waiting.
    console.keys.assign({'k'});
    clear_output();
    EXPECT_REBOOT(init_modules_infos(*current_platform));
    if (c.silent) {
      EXPECT_EQ(output(), "");
      EXPECT_EQ(console.keys.size(), 1u) << "a key was waited for";
    } else {
      EXPECT_NE(output().find("Damaged boot image: loader command line not inside"), std::string::npos);
    }
  }
  set_console_device(&console);
}

// Parts that end exactly at the image's last byte are inside.
TEST_F(Damaged_boot_image_test, PartsEndingAtTheLastByteAreAccepted) {
  place({module_input(Mod_kernel, "kernel.elf", 0x2345), module_input(Mod_plain, "data", 0x10)}, Image_at);
  // The 15 bytes are the tag, 0x80, the lengths 5 and 2, "nodes", "01" and the end byte 0. Placed
  // at image_end() - 15, the end byte is the image's last byte.
  static const unsigned char list[] = {'A', 'T', 'T', 'R', 0x80, 5, 2, 'n', 'o', 'd', 'e', 's', '0', '1', 0};
  memcpy(image_end() - sizeof list, list, sizeof list);
  le_write64(record(1) + mi_attrs_offset, offset_to(1, image_end() - sizeof list));
  // The module has 0x10 bytes, so from here its data ends exactly at image_end(). It overlaps the
  // attribute list, which is harmless here because both are only read. One byte further on, the
  // data would count as outside.
  le_write64(record(1) + mi_start_offset, offset_to(1, image_end() - 0x10));
  init_modules_infos(*current_platform);
  Module_desc d = provider.module(1, true);
  EXPECT_EQ(d.end, arena.addr(Image_at) + image_file.size());
  EXPECT_TRUE(provider.module_for_node(record(1), 1));
  EXPECT_FALSE(provider.module_for_node(record(1), 2));
}

// --- kernel info pages reaching outside the loaded kernel -------------------

constexpr uint64_t Kernel = 0x200000;
// The loaded kernel covers offsets 0x200000 up to, not including, 0x210000 of the arena. Page
// 0xf000 is therefore its last page, where whatever leaves the page also leaves the kernel.
constexpr uint64_t Kernel_size = 0x10000;
constexpr uint64_t Image_offset = 0x1800000;
// The final panic is the same for each rejected page; the reason stands in the line printed before
// it.
const char too_old[] = "could not find kernel info page, maybe your kernel is too old";

// A case calls fresh(), writes a page with put_kip() straight to where the loaded kernel lies, and
// then builds the ELF file that describes this kernel. The file's segment has a memory size but no
// bytes of its own, and the file is placed well away from the kernel, so it does not overwrite the
// page.
class Kip_bounds_test : public Handoff_test {
protected:
  void fresh() {
    reset_memory();
    add_ram(0, Arena_size);
    // copy_feature_strings() is given two pages and no module, so this region is where the tests
    // state how far the loaded kernel reaches.
    add_region(Kernel, Kernel_size, "rom/kernel", Region::Kern);
    // A panic waits for a key. assign() replaces what is there, so a key left over from an
    // accepted case does not pile up.
    console.keys.assign(1, 'k');
  }

  // A page with magic, node 0, strings at 16 * strings_units, descriptor slots.
  unsigned char *put_kip(uint64_t page, uint8_t strings_units, uint32_t slots, uint32_t desc_offset) {
    unsigned char *k = arena.ptr(Kernel + page);
    le_write32(k + kip::off_magic, kip::magic);
    // The field is one byte in units of 16: 0x30 puts the strings at 0x300 of the page, and the
    // largest value, 0xff, at 0xff0.
    k[kip::off_strings_offset] = strings_units;
    le_write32(k + kip::off_mem_desc_count, slots);
    le_write32(k + kip::off_mem_desc_offset, desc_offset);
    return k;
  }

  Module_desc kernel_with_kip_at(uint64_t page) {
    return arena.place(Image_offset,
                       Elf_builder()
                           .load(arena.at(Kernel), {}, Kernel_size)
                           .header(kip::pt_kip, arena.at(Kernel + page), 0x1000)
                           .build(),
                       "rom/kernel");
  }

  std::string rejected(uint64_t kip, const std::string &why) {
    return crlf("  kernel info page at " + hex(kip) + " " + why + "\n") + panic_text(too_old);
  }
};

// A slot takes 16 bytes, so 64 of them take 0x400: from 0xc00 of the last page they end exactly at
// the kernel's end, from 0xd00 they run 0x100 past it. One slot at 0xfffffff0 ends at 2^32, which
// would be 0 in 32-bit arithmetic. With no slots the offset does not matter.
TEST_F(Kip_bounds_test, DescriptorSlotsAndFeatureStringsMustLieInTheLoadedKernel) {
  const char *const slots_outside = "has its memory descriptors outside the loaded kernel";
  const char *const strings_outside = "has its feature strings outside the loaded kernel";
  struct Case {
    const char *what;
    uint64_t page;
    uint32_t slots, desc_offset;
    // An empty string closes the list, so two zero bytes must follow the text. With 0xffe they are
    // at 0xffe and 0xfff and just fit; with 0xfff the second would be the first byte behind the
    // kernel.
    uint64_t text_end;  // strings: non-zero bytes from 0x300 of the page up to here
    const char *why;    // null: accepted
  } cases[] = {
      {"slots and strings inside", 0x1000, 64, 0x400, 0, nullptr},
      {"slots end at the kernel's end", 0xf000, 64, 0xc00, 0, nullptr},
      {"slots run past the kernel's end", 0xf000, 64, 0xd00, 0, slots_outside},
      {"slots far away", 0x1000, 1, 0xfffffff0, 0, slots_outside},
      {"no slots at all", 0x1000, 0, 0xffffffff, 0, nullptr},
      {"strings end with the kernel's last byte", 0xf000, 0, 0, 0xffe, nullptr},
      {"string ends at the kernel's last byte", 0xf000, 0, 0, 0xfff, strings_outside},
      {"strings run to the kernel's end", 0xf000, 0, 0, 0x1000, strings_outside},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    unsigned char *k = put_kip(c.page, 0x30, c.slots, c.desc_offset);
    // Zero means that no text is written. Without the test, the length 0 - 0x300 would wrap to a
    // huge size.
    if (c.text_end) memset(k + 0x300, 'v', c.text_end - 0x300);
    Module_desc kernel = kernel_with_kip_at(c.page);
    clear_output();
    uint64_t at = arena.at(Kernel + c.page);
    if (c.why) {
      EXPECT_REBOOT(find_kip(kernel, 0, 0));
      EXPECT_EQ(output(), rejected(at, c.why));
    } else {
      EXPECT_EQ(reinterpret_cast<uint64_t>(find_kip(kernel, 0, 0)), at);
    }
  }
}

// The scan for kernels without the KIP header checks the same.
// Strings that run on behind the KIP's page are reported; the page is taken.
TEST_F(Kip_bounds_test, StringsPastThePageAreWarnedAbout) {
  struct Case {
    uint64_t text_end;  // the version string: from 0x300 of the page up to here
    // Page 0x1000 has more of the kernel behind it, so overlong strings are still readable and
    // only warned about. The last byte used is text_end + 1: for 0xffe that is 0xfff, still in the
    // page, for 0xfff it is 0x1000, the first byte past it.
    bool warned;
  } cases[] = {{0xffd, false}, {0xffe, false}, {0xfff, true}, {0x1100, true}};
  for (auto const &c : cases) {
    SCOPED_TRACE(hex(c.text_end));
    fresh();
    unsigned char *k = put_kip(0x1000, 0x30, 0, 0);
    memset(k + 0x300, 'v', c.text_end - 0x300);
    k[c.text_end] = k[c.text_end + 1] = 0;  // its end, then the empty string
    Module_desc kernel = kernel_with_kip_at(0x1000);
    clear_output();
    uint64_t at = arena.at(Kernel + 0x1000);
    EXPECT_EQ(reinterpret_cast<uint64_t>(find_kip(kernel, 0, 0)), at);
    std::string warning = c.warned ? "  WARNING: kernel info page at " + hex(at) +
                                         ": kip_strings_offset 0x30 puts its strings at bytes 0x300-0x" +
                                         hex(c.text_end + 1) + ", past the page's 0x1000 bytes\n"
                                   : "";
    EXPECT_EQ(output(), crlf(warning + "  found node 0 kernel info page (via ELF) at " +
                             "0x" + hex(at) + "\n"));  // %p
  }
}

TEST_F(Kip_bounds_test, ScannedPageIsCheckedToo) {
  fresh();
  // The slots would start at 0x2000 + 0xfff0 = 0x11ff0, behind the kernel's 0x10000 bytes. The ELF
  // file built below has no KIP header, so the page is found by the scan.
  put_kip(0x2000, 0x30, 64, 0xfff0);
  Module_desc kernel = arena.place(
      Image_offset, Elf_builder().load(arena.at(Kernel), {}, Kernel_size).build(), "rom/kernel");
  clear_output();
  uint64_t at = arena.at(Kernel + 0x2000);
  EXPECT_REBOOT(find_kip(kernel, 0, 0));
  EXPECT_EQ(output(), rejected(at, "has its memory descriptors outside the loaded kernel"));
}

// A further node's page gets the first page's strings at the first page's
// offset: they must fit in the loaded kernel there too.
TEST_F(Kip_bounds_test, CopiedFeatureStringsMustFitInTheLoadedKernel) {
  struct Case {
    uint64_t other_page;
    bool fits;
  } cases[] = {{0xe000, true}, {0xf000, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(hex(c.other_page));
    fresh();
    unsigned char *first = put_kip(0x1000, 0xf0, 0, 0);
    // The strings take 8 + 301 = 309 (0x135) bytes, and the empty string after them one more. From
    // 0xf00 they end at 0x1036 of the page: for page 0xe000 that is 0xf036, inside the kernel, for
    // page 0xf000 it is 0x10036, outside.
    std::string strings = std::string("version") + '\0' + std::string(300, 'f') + '\0';
    memcpy(first + 0xf00, strings.data(), strings.size());
    unsigned char *other = put_kip(c.other_page, 0x30, 0, 0);
    // Covers the further page up to the kernel's end, including its strings offset. When the
    // strings do not fit, neither that field nor a first part of the text may have been written.
    std::vector<unsigned char> before(other, arena.ptr(Kernel + Kernel_size));
    clear_output();
    auto *f = reinterpret_cast<q9_kernel_info_t *>(first);
    auto *o = reinterpret_cast<q9_kernel_info_t *>(other);
    if (c.fits) {
      copy_feature_strings(f, o);
      EXPECT_EQ(o->raw[kip::off_strings_offset], 0xf0);
      EXPECT_EQ(memcmp(other + 0xf00, strings.data(), strings.size()), 0);
      EXPECT_EQ(output(), "");
    } else {
      EXPECT_REBOOT(copy_feature_strings(f, o));
      EXPECT_EQ(output(), rejected(reinterpret_cast<uint64_t>(other),
                                   "has no room in the loaded kernel for the feature strings"));
      EXPECT_EQ(std::vector<unsigned char>(other, arena.ptr(Kernel + Kernel_size)), before);
    }
  }
}

// --- a devicetree read past its end ----------------------------------------

// The blob in a buffer of its size alone: under the sanitizers a read of
// the two cells behind the empty "interrupts" is a heap-buffer-overflow.
TEST(Fdt_regression_test, InterruptCellsThatWrappedTheSizeCheckAreNeverRead) {
  Fdt_bytes tree = gic_cells_wrap_tree();
  std::vector<unsigned char> exact(tree.begin(), tree.end());
  exact.shrink_to_fit();
  Uart_desc d;
  const char *why = nullptr;
  EXPECT_FALSE(fdt_find_console(exact.data(), exact.size(), &d, &why));
  EXPECT_STREQ(why, "devicetree structure block ends inside a token");
  Fdt t;
  EXPECT_FALSE(t.open(exact.data(), exact.size()));
  EXPECT_EQ(t.node_count(), 0u) << "no node is read before the whole tree is";
  // Closed, the same tree is read, and the interrupt is not taken.
  Fdt_bytes closed = tree;
  for (int ends = 0; ends < 2; ++ends) {
    closed.resize(closed.size() + 4);
    put_be32(closed, closed.size() - 4, fdt::end_node);
  }
  put_be32(closed, fdt::off_size_struct, get_be32(closed, fdt::off_size_struct) + 8);
  put_be32(closed, fdt::off_totalsize, uint32_t(closed.size()));
  ASSERT_TRUE(fdt_find_console(closed.data(), closed.size(), &d, &why)) << why;
  EXPECT_EQ(d.base, 0x09000000u);
  EXPECT_EQ(d.irq, 0u);
}

}  // namespace
