// The module provider: node filter, lookup by type and node, the sorter, and
// the relocation of all modules to one packed area.
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <functional>

#include "boot_image_fixture.h"
#include "pkg/bootstrap/server/src/md5.h"
#include "pkg/bootstrap/server/src/module_attrs.h"

using namespace boot_image;
using q9image::Attribute;

namespace {

// Rounds up to the next multiple of 4096 and leaves multiples as they are: 1 becomes 0x1000,
// 0x1000 stays, 0x1801 becomes 0x2000.
unsigned long round_page(unsigned long a) { return (a + 4095) & ~4095ul; }

// The attribute lets the compiler check the arguments against the format. It sits on a declaration
// of its own because GCC does not take it behind the declarator of a definition. Text beyond 511
// characters is cut off by vsnprintf().
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The line the loader prints for each copy. Both ranges show their last byte, so the ends are size
// - 1 behind the starts, while the size itself is decimal: 0x1800 bytes at 800000 print as
// 800000-8017ff and [6144].
std::string moving_line(unsigned i, unsigned long src, unsigned long dst, unsigned long size) {
  return format("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\r\n", i, src, src + size - 1, dst,
                dst + size - 1, long(size));
}

// ---- node filter ----

// A record whose attribute list follows it directly.
struct Record_with_attrs {
  // The list starts right behind the record and offsets count from the record, so the offset is
  // mod_info_size. Being relative, it stays right when the vector grows and moves its bytes.
  // Without attributes the offset stays 0, which leads back to the record's own magic and so to no
  // list.
  explicit Record_with_attrs(const std::vector<Attribute> &attrs) : bytes(mod_info_size, 0) {
    memcpy(bytes.data(), modinfo_mod_magic, magic_size);
    if (!attrs.empty()) {
      le_write64(&bytes[mi_attrs_offset], mod_info_size);
      q9image::Bytes list = q9image::encode_attr_list(attrs);
      bytes.insert(bytes.end(), list.begin(), list.end());
    }
  }
  const unsigned char *record() const { return bytes.data(); }
  q9image::Bytes bytes;
};

// The node filter needs nothing but a record, so this fixture loads no image and uses a provider
// of its own.
class Module_for_node_test : public Loader_test {
protected:
  Boot_modules_image_mode provider;
};

TEST_F(Module_for_node_test, NodesValuesSelectTheirNodes) {
  struct Case {
    std::string value;
    std::vector<unsigned> nodes;  // of 0 to 6, those the module applies to
    // Compared only for nodes that are not selected: a match can end the scan before it gets to
    // the bad item. In "1:2x" node 1 is selected by the first item, while the other nodes go on to
    // "2x" and its message.
    const char *message;
  };
  // Items are separated by colons, and a range includes both ends. The results fit an empty number
  // read as 0: "-5" is 0 to 5, ":4" is 0 and 4, and "5-" runs from 5 down to 0 and selects
  // nothing. A wholly empty value does not restrict the module. An invalid item ends the scan, so
  // "2x:1" does not select node 1. The last value needs its explicit length to keep the NUL inside
  // it, where the printed text ends.
  const Case cases[] = {
      {"0:2-3", {0, 2, 3}, ""},
      {"1-1", {1}, ""},
      {"3-1", {}, ""},
      {"-5", {0, 1, 2, 3, 4, 5}, ""},
      {"5-", {}, ""},
      {"", {0, 1, 2, 3, 4, 5, 6}, ""},
      {"1:", {1}, ""},
      {":4", {0, 4}, ""},
      {"6", {6}, ""},
      {"2x", {}, "Invalid 'nodes' range: 2x\r\n"},
      {"2x:1", {}, "Invalid 'nodes' range: 2x\r\n"},
      {"1:2x", {1}, "Invalid 'nodes' range: 2x\r\n"},
      {"1-2-3", {}, "Invalid 'nodes' range: 1-2-3\r\n"},
      {std::string("1\0:2", 4), {}, "Invalid 'nodes' range: 1\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("nodes=" + c.value);
    // Another attribute stands in front, so the filter has to step over a record to reach "nodes".
    Record_with_attrs r({{"reloc", "y"}, {"nodes", c.value}});
    for (unsigned node = 0; node <= 6; ++node) {
      clear_output();
      bool expected = std::find(c.nodes.begin(), c.nodes.end(), node) != c.nodes.end();
      EXPECT_EQ(provider.module_for_node(r.record(), node), expected) << "node " << node;
      // The invalid item is reported whenever the scan reaches it.
      if (!expected) {
        EXPECT_EQ(output(), c.message) << "node " << node;
      }
    }
  }
}

TEST_F(Module_for_node_test, ModulesWithoutNodesApplyEverywhere) {
  const Record_with_attrs without_list({});
  // The key "node" is the start of "nodes"; taking it for a match would limit the module to node
  // 1.
  const Record_with_attrs without_key({{"reloc", "y"}, {"node", "1"}});
  for (const Record_with_attrs *r : {&without_list, &without_key})
    for (unsigned node : {0u, 1u, 7u, 0xffffffffu}) EXPECT_TRUE(provider.module_for_node(r->record(), node));
  EXPECT_EQ(output(), "");
}

// ---- lookup ----

class Find_module_test : public Boot_image_test {};

TEST_F(Find_module_test, FindsTheFirstModuleOfTheTypeForTheNode) {
  load({module_input(Mod_kernel, "kernel", 0x100),
        module_input(Mod_pager0, "pager-n0", 0x100, {{"nodes", "0"}}),
        module_input(Mod_pager0, "pager-n1", 0x100, {{"nodes", "1"}}),
        module_input(Mod_roottask, "rt-bad", 0x100, {{"nodes", "11"}}),
        module_input(Mod_roottask, "rt", 0x100),
        module_input(Mod_plain, "data", 0x100),
        module_input(5, "type5", 0x100)});
  // The tool refuses such a value; the loader meets it in a damaged image.
  Attr_value bad = find_attr(module_attrs(module_record(3)), "nodes");
  ASSERT_TRUE(bad.found);
  // Turns "11" into "1x" in place. The length stays the same, so the rest of the attribute list
  // still reads correctly.
  const_cast<char *>(bad.value)[1] = 'x';
  struct Case {
    unsigned type, node;
    int index;
  };
  // The index is the first match, or -1 when no module of the type applies to the node, as for the
  // pager on node 2. The last two types show that the number is compared as it is: 5 finds module
  // 6, and 4 finds nothing.
  const Case cases[] = {
      {Mod_kernel, 0, 0},   {Mod_pager0, 0, 1},   {Mod_pager0, 1, 2}, {Mod_pager0, 2, -1},
      {Mod_roottask, 0, 4}, {Mod_roottask, 3, 4}, {Mod_plain, 0, 5},  {5, 9, 6},
      {4, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(format("type %u node %u", c.type, c.node));
    clear_output();
    EXPECT_EQ(provider.find_module(c.type, c.node), c.index);
    // The invalid root task is skipped with its message, the lookup goes on.
    EXPECT_EQ(output(), c.type == Mod_roottask ? "Invalid 'nodes' range: 1x\r\n" : "");
  }
}

// ---- sorter ----

class Sort_insert_test : public Boot_image_test {};

TEST_F(Sort_insert_test, EqualStartsKeepTheirInsertionOrder) {
  load({module_input(Mod_kernel, "a", 0x10), module_input(Mod_plain, "b", 0x10),
        module_input(Mod_plain, "c", 0x10), module_input(Mod_plain, "d", 0x10)});
  unsigned long s = arena.addr(0x800000);
  // Two pairs of equal starts, interleaved. Modules 1 and 3 share the lower address and 0 and 2
  // the higher one, so a stable sort gives 1, 3, 0, 2. Only the records are changed; no data is
  // copied to these addresses.
  const unsigned long starts[] = {s + 0x2000, s, s + 0x2000, s};
  for (unsigned i = 0; i < 4; ++i) {
    unsigned char *r = module_record(i);
    le_write64(r + mi_start_offset, starts[i] - reinterpret_cast<unsigned long>(r));
  }
  for (unsigned i = 0; i < 4; ++i) provider.sort_insert(i);
  ASSERT_EQ(module_order.size(), 4u);
  // The slots hold module indices, and the free pointer marks the end of those in use.
  EXPECT_EQ(std::vector<uint16_t>(module_order.slots, module_order.free), (std::vector<uint16_t>{1, 3, 0, 2}));
}

TEST_F(Sort_insert_test, SortsTheMostModulesAndRefusesOneMore) {
  std::vector<q9image::Module_input> mods;
  for (unsigned i = 0; i < boot_image::module_sorter_slots; ++i)
    mods.push_back(module_input(i ? Mod_plain : Mod_kernel, format("m%u", i), 16));
  load(mods);
  // Reverse the address order so that every insertion shifts the array.
  for (unsigned i = 0; i < boot_image::module_sorter_slots; ++i) {
    unsigned char *r = module_record(i);
    // Module i starts at (slots - i) pages behind the common base, so a higher index has a lower
    // address, and sorted slot j must hold index slots - 1 - j.
    le_write64(r + mi_start_offset, arena.addr(0x800000 + (boot_image::module_sorter_slots - i) * 0x1000) - reinterpret_cast<unsigned long>(r));
  }
  // Inserts the modules in a scattered order. As 97 is prime, i * 97 modulo the slot count meets
  // each index exactly once unless the count is a multiple of 97; with such a count some modules
  // would go in twice and others not at all.
  for (unsigned i = 0; i < boot_image::module_sorter_slots; ++i) provider.sort_insert((i * 97) % boot_image::module_sorter_slots);
  ASSERT_EQ(module_order.size(), boot_image::module_sorter_slots);
  for (unsigned j = 0; j < boot_image::module_sorter_slots; ++j) ASSERT_EQ(module_order.slots[j], boot_image::module_sorter_slots - 1 - j) << j;

  // The array is full, so even a module it already holds must be refused before anything is
  // written behind the last slot.
  EXPECT_REBOOT(provider.sort_insert(0));
  EXPECT_EQ(output(), std::string("too much modules for module sorter\r\n") + reboot_tail());
}

// ---- relocation ----

class Move_modules_test : public Boot_image_test {
protected:
  // The five modules, moved to base inside the arena with the spacing that
  // the image gives them.
  void load_five_at(unsigned long base) {
    load({module_input(Mod_kernel, "kernel", 0x1800), module_input(Mod_pager0, "pager", 0x1000),
          module_input(Mod_roottask, "roottask", 0x234), module_input(Mod_plain, "data", 0x3000),
          module_input(Mod_plain, "tail", 0x10)});
    // Taken before the loop because its first pass already changes module 0's record; read later,
    // it would give the other modules wrong offsets.
    unsigned long first = provider.module(0, true).start;
    for (unsigned i = 0; i < 5; ++i) place_module(i, provider.module(i, true).start - first + base);
  }

  // Copies module i to a, where its record then points.
  void place_module(unsigned i, unsigned long a) {
    Module_desc m = provider.module(i, true);
    // The old and the new place may overlap, hence memmove(). The description is fetched before
    // the record changes, since it gives the source of the copy.
    memmove(reinterpret_cast<void *>(a), reinterpret_cast<void *>(m.start), m.end - m.start);
    unsigned char *r = module_record(i);
    le_write64(r + mi_start_offset, a - reinterpret_cast<unsigned long>(r));
  }

  // Asks for the exact range, with an inclusive end, so a region that merely covers the module or
  // was rounded to pages does not count. Returns null if there is none.
  const Region *module_region(unsigned long start, unsigned long size) {
    for (Region *r = regions_list.begin(); r < regions_list.end(); ++r)
      if (r->name() == module_region_name && r->begin() == start && r->end() == start + size - 1) return r;
    return nullptr;
  }

  // Every module at its expected place with its data, the zero tail, its
  // record and its Root region; no Boot module region left.
  void expect_moved(const std::vector<unsigned long> &targets, bool tails_cleared = true) {
    for (unsigned i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(format("module %u", i));
      Module_desc m = provider.module(i, true);
      unsigned long size = inputs[i].data.size();
      EXPECT_EQ(m.start, targets[i]);
      EXPECT_EQ(m.end, targets[i] + size);
      EXPECT_TRUE(data_at(i, targets[i]));
      // Runs from the end of the data to the end of its page, for 0x1800 bytes over the 0x800 that
      // follow. A size that fills its pages has no tail, and the loop does not run.
      for (unsigned long a = targets[i] + size; tails_cleared && a < round_page(targets[i] + size); ++a)
        ASSERT_EQ(*reinterpret_cast<unsigned char *>(a), 0) << std::hex << a;
      const Region *r = module_region(targets[i], size);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->type(), Region::Root);
      // Before the move the sub-type of a module's region is the module's index; the Root region
      // must not keep it.
      EXPECT_EQ(r->sub_type(), 0);
    }
    for (Region *r = regions_list.begin(); r < regions_list.end(); ++r)
      EXPECT_FALSE(r->name() == module_region_name && r->type() == Region::Boot);
  }
};

// Five modules packed behind each other move by one distance, up highest
// first and down lowest first, overlapping their old places or not.
TEST_F(Move_modules_test, PackedModulesMoveByOneDistanceInASafeOrder) {
  struct Case {
    const char *what;
    long distance;
    std::vector<unsigned> order;
  };
  // The modules span 0x8000 bytes, so a distance of 0x3000 puts targets over modules still
  // waiting. Going up, module 0 would land at 0x3000 to 0x47ff, over modules 2 and 3, so the
  // highest goes first. Going down, module 4 would land at 0x4000, the start of module 3, so the
  // lowest goes first. At 0x400000 nothing overlaps, yet the order is the same.
  const Case cases[] = {
      {"up, overlapping", 0x3000, {4, 3, 2, 1, 0}},
      {"up, apart", 0x400000, {4, 3, 2, 1, 0}},
      {"down, overlapping", -0x3000, {0, 1, 2, 3, 4}},
      {"down, apart", -0x400000, {0, 1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    arena_is_ram();
    const unsigned long m = arena.addr(0x800000);
    load_five_at(m);
    provider.reserve();
    std::vector<unsigned long> sources, targets;
    // The old places have to be noted now, because the move rewrites the start offsets in the
    // records.
    for (unsigned i = 0; i < 5; ++i) sources.push_back(provider.module(i, true).start);
    for (unsigned long s : sources) targets.push_back(s + c.distance);
    const unsigned long mod_addr = m + c.distance;

    clear_output();
    provider.move_modules(mod_addr);
    std::string expected = format("  Moving up to 5 modules behind %lx\r\n", mod_addr);
    for (unsigned i : c.order) expected += moving_line(i, sources[i], targets[i], inputs[i].data.size());
    EXPECT_EQ(output(), expected);
    expect_moved(targets);
  }
}

TEST_F(Move_modules_test, ModulesAlreadyInPlaceAreNotCopiedButGetTheirRegion) {
  arena_is_ram();
  const unsigned long m = arena.addr(0x800000);
  load_five_at(m);
  provider.reserve();
  std::vector<unsigned long> targets;
  for (unsigned i = 0; i < 5; ++i) targets.push_back(provider.module(i, true).start);
  // The gap behind the last module's data is not cleared when it stays.
  unsigned char *behind = reinterpret_cast<unsigned char *>(targets[4] + inputs[4].data.size());
  *behind = 0x5a;
  provider.move_modules(m);
  // The heading alone: a module that stays gets no line of its own.
  EXPECT_EQ(output(), format("  Moving up to 5 modules behind %lx\r\n", m));
  EXPECT_EQ(*behind, 0x5a);
  // The byte set above would fail the check for a cleared tail.
  expect_moved(targets, false);
}

// Modules closer together than their rounded sizes: moving them all down
// lowest first would clear the page tails over modules that still wait.
TEST_F(Move_modules_test, ModulesThatDoNotKeepTheirSpacingAreMovedWithoutLoss) {
  arena_is_ram();
  load({module_input(Mod_kernel, "k", 0x1000), module_input(Mod_plain, "a", 0x100),
        module_input(Mod_plain, "b", 0x100), module_input(Mod_plain, "c", 0x100),
        module_input(Mod_plain, "d", 0x2000)});
  const unsigned long b = arena.addr(0x800000);
  // Modules 1, 2 and 3 share one page with the start of module 4, but each target has a page of
  // its own. Module 2 has to go down by 0x100 while 3 and 4 behind it go up, so one direction for
  // all does not work.
  const unsigned long places[] = {b + 0x1000, b + 0x2000, b + 0x2100, b + 0x2200, b + 0x2300};
  for (unsigned i = 0; i < 5; ++i) place_module(i, places[i]);
  provider.reserve();
  clear_output();
  provider.move_modules(b);
  const std::vector<unsigned long> targets = {b, b + 0x1000, b + 0x2000, b + 0x3000, b + 0x4000};
  std::string expected = format("  Moving up to 5 modules behind %lx\r\n", b);
  // Module 0 leaves the page that module 1 needs, and module 1 the one that module 2 needs. Module
  // 2 must still come last: its target page 0x2000 to 0x2fff holds the old data of module 3 and
  // the start of module 4. Module 4 goes before 3 because module 3's target at 0x3000 lies in its
  // old range.
  for (unsigned i : {0u, 1u, 4u, 3u, 2u}) expected += moving_line(i, places[i], targets[i], inputs[i].data.size());
  EXPECT_EQ(output(), expected);
  expect_moved(targets);
}

// A module already at its target belongs to the upward group like its
// neighbours: the modules behind it still move up highest first.
TEST_F(Move_modules_test, ModuleAtItsTargetInsideTheUpwardGroupKeepsTheOrder) {
  arena_is_ram();
  load({module_input(Mod_kernel, "k", 0x1000), module_input(Mod_plain, "a", 0x100),
        module_input(Mod_plain, "b", 0x1000), module_input(Mod_plain, "c", 0x1000)});
  const unsigned long b = arena.addr(0x800000);
  // Module 1 is at its target already, and the old data of module 2 begins 0x100 behind it in the
  // same page. Modules 0, 2 and 3 have to go up.
  const unsigned long places[] = {b - 0x1000, b + 0x1000, b + 0x1100, b + 0x2100};
  for (unsigned i = 0; i < 4; ++i) place_module(i, places[i]);
  provider.reserve();
  clear_output();
  provider.move_modules(b);
  const std::vector<unsigned long> targets = {b, b + 0x1000, b + 0x2000, b + 0x3000};
  std::string expected = format("  Moving up to 4 modules behind %lx\r\n", b);
  // Module 3 starts at 0x2100, inside module 2's target page 0x2000 to 0x2fff, so it has to leave
  // first. Module 1 appears in no line.
  for (unsigned i : {3u, 2u, 0u}) expected += moving_line(i, places[i], targets[i], inputs[i].data.size());
  EXPECT_EQ(output(), expected);
  // Module 1 stays, and so does what lies behind it in its page.
  expect_moved(targets, false);
}

// ---- -verify ----

class Verify_test : public Boot_image_test {};

// The image tool wrote the digests with its own code: a good image passes.
TEST_F(Verify_test, DigestsTheToolWroteMatch) {
  // MD5 works in blocks of 64 bytes. The sizes leave one byte in the last block, give a single
  // short block, and fill the blocks exactly, so that the padding needs a block of its own.
  load({module_input(Mod_kernel, "kernel", 0x1801), module_input(Mod_plain, "empty-ish", 1),
        module_input(Mod_plain, "page", 0x1000)});
  clear_output();
  verify_module_digests();
  EXPECT_EQ(output(), "  Verified the MD5 digests of 3 modules\r\n");
}

// A module of "abd" damaged to "abc": the digest found is RFC 1321's for
// "abc", the one stored the tool's for "abd".
TEST_F(Verify_test, ADamagedModuleStopsTheBootWithBothDigests) {
  q9image::Module_input damaged = module_input(Mod_plain, "data.bin", 3);
  // Replaces the generated data before the image is built, so the stored digest belongs to "abd".
  // The size stays 3.
  damaged.data = {'a', 'b', 'd'};
  load({module_input(Mod_kernel, "kernel", 0x1000), damaged, module_input(Mod_plain, "after", 0x10)});
  unsigned char *data = reinterpret_cast<unsigned char *>(provider.module(1, true).start);
  data[2] = 'c';
  const unsigned char *r = module_record(1);
  // Copied out of the record as NUL-terminated text, found by an offset from the record.
  const std::string stored = reinterpret_cast<const char *>(r + le_read64(r + mi_md5_offset));
  ASSERT_EQ(stored.size(), 32u);
  clear_output();
  EXPECT_REBOOT(verify_module_digests());
  EXPECT_EQ(output(), panic_text("-verify: module 1 (data.bin) is damaged: its data has MD5 "
                                 "900150983cd24fb0d6963f7d28e17f72, its record holds " + stored));
}

// ---- -verify: the boot data digest ----

class Verify_boot_data_test : public Boot_image_test {
public:
  void load_three() {
    load({module_input(Mod_kernel, "kernel.elf", 0x1801, {{"reloc", "y"}}, "-v"),
          module_input(Mod_pager0, "pager.elf", 0x100, {{"nodes", "0:2-3"}}),
          module_input(Mod_roottask, "roottask.elf", 0x1000)},
         0x100000, "bootstrap -verify");
  }
  // The digest's value as the image attribute list holds it.
  std::string stored_digest() {
    const char *list = reinterpret_cast<const char *>(image() + info_field(ii_attrs_offset));
    Attr_value v = find_attr(list, boot_data_digest_key);
    return v.found ? std::string(v.value, v.length) : std::string();
  }
  // The digest of the header up to the layout's last string, computed apart
  // from the loader's own range.
  std::string digest_up_to_modinfo_end() {
    // Runs from the module information header to modinfo_end, which init_modules_infos() has set,
    // and so does not depend on boot_data_end(), which the test checks against it.
    char text[md5_text_size];
    md5_text_of(mod_header, modinfo_end - reinterpret_cast<unsigned long>(mod_header), text);
    return text;
  }
  std::string mismatch(const std::string &found, const std::string &stored) {
    return panic_text("-verify: the boot data is damaged: its module information header, records, "
                      "strings and attribute lists have MD5 " + found + ", the image attribute " +
                      boot_data_digest_key + " holds " + stored);
  }
  // Works for each record field that holds an offset, attribute lists included, because these
  // offsets count from the record.
  unsigned char *string_of(unsigned i, size_t field) {
    unsigned char *r = module_record(i);
    return r + le_read64(r + field);
  }
};

const char verified_boot_data[] =
    "  Verified the MD5 digest of the module information header, 3 records, their strings and "
    "attribute lists\r\n";

// The tool's digest covers the header up to the last string: the layout puts
// the attribute lists in front of the strings.
TEST_F(Verify_boot_data_test, TheDigestTheToolWroteMatches) {
  load_three();
  EXPECT_EQ(stored_digest(), digest_up_to_modinfo_end());
  EXPECT_EQ(boot_data_end(mod_header), reinterpret_cast<const uint8_t *>(modinfo_end));
  clear_output();
  verify_boot_data();
  EXPECT_EQ(output(), verified_boot_data);
}

// One byte changed in each part the loader reads: the boot stops before
// anything is moved, with the digest found and the one stored.
TEST_F(Verify_boot_data_test, OneChangedByteInAnyCoveredPartStopsTheBoot) {
  using T = Verify_boot_data_test;
  struct Case {
    const char *what;
    // Gives the address of the byte to change. It is a function because that address is known only
    // after the image of the case has been loaded.
    std::function<unsigned char *(T &)> byte;
  };
  // The offsets into attribute lists count 4 bytes of tag and 3 of record head, the marker and two
  // 1-byte lengths. So byte 7 is the first of "nodes", 13 the second of its value "0:2-3", and 4 +
  // 3 + 5 + 1 leads past "reloc" and "y" to the end byte. The padding is in the table because the
  // digest covers bytes without a meaning too.
  const Case cases[] = {
      {"header magic", [](T &) { return mod_header + mh_magic + 5; }},
      {"header padding", [](T &) { return mod_header + mh_padding; }},
      {"record magic", [](T &) { return module_record(1) + mi_magic + 31; }},
      {"record flags above the type", [](T &) { return module_record(0) + mi_flags + 1; }},
      {"record start offset", [](T &) { return module_record(2) + mi_start_offset; }},
      {"record second size", [](T &) { return module_record(2) + mi_second_size; }},
      {"loader command line",
       [](T &) { return reinterpret_cast<unsigned char *>(const_cast<char *>(loader_cmdline())) + 1; }},
      {"name", [](T &t) { return t.string_of(1, mi_name_offset) + 2; }},
      {"command line", [](T &t) { return t.string_of(0, mi_cmdline_offset) + 11; }},
      {"second MD5 text", [](T &t) { return t.string_of(2, mi_md5_alt_offset); }},
      {"MD5 text", [](T &t) { return t.string_of(1, mi_md5_offset) + 31; }},
      {"attribute key", [](T &t) { return t.string_of(1, mi_attrs_offset) + 7; }},
      {"attribute value", [](T &t) { return t.string_of(1, mi_attrs_offset) + 13; }},
      {"attribute list end byte", [](T &t) { return t.string_of(0, mi_attrs_offset) + 4 + 3 + 5 + 1; }},
      {"last string's NUL", [](T &) { return reinterpret_cast<unsigned char *>(modinfo_end - 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    load_three();
    const std::string stored = stored_digest();
    // Flipping one bit changes the byte whatever its value was, where writing a fixed value might
    // change nothing.
    c.byte(*this)[0] ^= 0x10;
    clear_output();
    EXPECT_REBOOT(verify_boot_data());
    const std::string out = output();
    const std::string head = "-verify: the boot data is damaged: its module information header";
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    EXPECT_NE(out.find(", the image attribute q9i:BDmd5 holds " + stored + "\r\n"), std::string::npos) << out;
    const size_t found = out.find("have MD5 ");
    ASSERT_NE(found, std::string::npos) << out;
    // The digest found is only required to differ. A changed offset or a lost NUL can also shift
    // where the loader sees the end of the data, so its exact value is not predicted here. The 9
    // skips "have MD5 ".
    EXPECT_NE(out.substr(found + 9, 32), stored) << out;
  }
}

// The byte behind the last string is not the boot data's: changing it changes
// nothing; the digest's own value changed is a mismatch of the whole.
TEST_F(Verify_boot_data_test, TheRangeEndsAtTheLastStringAndTheStoredDigestIsCompared) {
  load_three();
  reinterpret_cast<unsigned char *>(modinfo_end)[0] ^= 0x10;
  clear_output();
  verify_boot_data();
  EXPECT_EQ(output(), verified_boot_data);

  // Skips the tag, the marker with two 1-byte lengths, and the key. This holds only while the
  // digest is the first attribute of the image; the assertion below checks that before the byte is
  // changed.
  unsigned char *value = image() + info_field(ii_attrs_offset) + 4 + 3 + strlen(boot_data_digest_key);
  ASSERT_EQ(std::string(reinterpret_cast<char *>(value), 32), stored_digest());
  // The boot data itself is unchanged, so the digest the loader computes equals the value stored
  // until now. It has to be copied before the next line alters it.
  const std::string found = stored_digest();
  // Picks a hex digit that differs from the present one, so the text stays well formed and only
  // the comparison can fail.
  value[0] = value[0] == 'f' ? 'e' : 'f';
  clear_output();
  EXPECT_REBOOT(verify_boot_data());
  EXPECT_EQ(output(), mismatch(found, stored_digest()));
}

// An image built before the digest existed boots on, and says what went
// unchecked; so does one whose image attribute list is not inside the image.
TEST_F(Verify_boot_data_test, AnImageWithoutTheDigestIsWarnedAbout) {
  const std::string warning =
      "  WARNING: -verify: the image has no boot data digest (q9i:BDmd5): its module information "
      "header, records, strings and attribute lists go unchecked\r\n";
  load_three();
  unsigned char *key = image() + info_field(ii_attrs_offset) + 4 + 3;
  ASSERT_EQ(memcmp(key, boot_data_digest_key, strlen(boot_data_digest_key)), 0);
  // Changes the "B" of "q9i:BDmd5". The length stays right, so the list can still be read, but the
  // key is no longer found.
  key[4] = 'X';
  clear_output();
  verify_boot_data();
  EXPECT_EQ(output(), warning);

  reset();
  place({module_input(Mod_kernel, "kernel.elf", 0x1000)}, 0x100000);
  // Leaves 2 bytes up to the end of the image, too few even for the 4-byte tag. The offset has to
  // be set before init_modules_infos(), which is why this image is placed and started by hand.
  le_write64(image_info_field(ii_attrs_offset), image_file.size() - 2);
  init_modules_infos(*current_platform);
  clear_output();
  verify_boot_data();
  EXPECT_EQ(output(), warning);
}

// Another layout may put an attribute list behind the strings: the digest's
// range reaches to its end byte.
TEST(Boot_data_end, ReachesTheLastStringOrAttributeListWhicheverEndsLater) {
  // Built by hand: the header, one record directly behind it, then the strings. The zeros in the
  // rest serve as NULs and as unset offsets.
  std::vector<uint8_t> b(1024, 0);
  uint8_t *h = b.data();
  le_write32(h + mh_module_count, 1);
  le_write64(h + mh_first_module_offset, mod_header_size);
  uint8_t *r = h + mod_header_size;
  const size_t strings = mod_header_size + mod_info_size;
  // The 12 bytes count the literal's own NUL: the loader command line at 0, then the name at 4,
  // the command line at 6 and the two MD5 texts at 8 and 10.
  memcpy(h + strings, "ldr\0k\0k\0a\0b", 12);
  le_write64(h + mh_cmdline_offset, strings);
  // The record's offsets count from the record and the header's from the header, so positions in
  // the buffer are reduced by mod_header_size here but not for the loader command line.
  le_write64(r + mi_name_offset, strings + 4 - mod_header_size);
  le_write64(r + mi_cmdline_offset, strings + 6 - mod_header_size);
  le_write64(r + mi_md5_alt_offset, strings + 8 - mod_header_size);
  le_write64(r + mi_md5_offset, strings + 10 - mod_header_size);
  EXPECT_EQ(boot_data_end(h), h + strings + 12);  // attrs_offset 0: the record's magic, no list
  // Marker 0x85 stands for two 2-byte lengths, here 5 and 1. With tag, marker, lengths, key, value
  // and end byte the list has 16 bytes, so placed at 300 it ends at 316, behind the strings.
  static const uint8_t list[] = {'A', 'T', 'T', 'R', 0x85, 5, 0, 1, 0, 'n', 'o', 'd', 'e', 's', '1', 0};
  memcpy(h + 300, list, sizeof list);
  le_write64(r + mi_attrs_offset, 300 - mod_header_size);
  EXPECT_EQ(boot_data_end(h), h + 300 + sizeof list);
  // Now a string ends last again: "z" at 400 and the zero behind it make the end 402. The list at
  // 300 must not hold the result at 316.
  le_write64(r + mi_md5_offset, 400 - mod_header_size);
  h[400] = 'z';
  EXPECT_EQ(boot_data_end(h), h + 402);
}

// One module inside another: whichever moves first destroys the other.
TEST_F(Move_modules_test, OverlappingModulesWithoutSafeOrderStopBeforeAnyMove) {
  arena_is_ram();
  load({module_input(Mod_kernel, "outer", 0x4000), module_input(Mod_plain, "inner", 0x1000)});
  const unsigned long x = arena.addr(0x800000);
  place_module(0, x);
  unsigned char *r = module_record(1);
  // Only the record is pointed into the outer module. Copying the inner data there with
  // place_module() would change the outer module's own bytes.
  le_write64(r + mi_start_offset, x + 0x1000 - reinterpret_cast<unsigned long>(r));
  // Covers both modules and both targets, from x - 0x1000 to x + 0x6000, to show afterwards that
  // nothing was written.
  q9image::Bytes before(arena.at(0x7ff000), arena.at(0x806000));

  EXPECT_REBOOT(provider.move_modules(x - 0x1000));
  // The outer module's target reaches to x + 0x2fff and covers the inner one at x + 0x1000. The
  // inner one's target is the page at x + 0x3000, the last of the outer module. Each blocks the
  // other, and both conflicts are printed before the boot stops.
  EXPECT_EQ(output(), format("  Moving up to 2 modules behind %lx\r\n", x - 0x1000) +
                          format("  module 00 { %lx-%lx } -> { %lx-%lx } would overwrite module 01\r\n", x,
                                 x + 0x3fff, x - 0x1000, x + 0x2fff) +
                          format("  module 01 { %lx-%lx } -> { %lx-%lx } would overwrite module 00\r\n",
                                 x + 0x1000, x + 0x1fff, x + 0x3000, x + 0x3fff) +
                          "overlapping modules: no safe order of module moves\r\n" + reboot_tail());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), arena.at(0x7ff000)));
}

// The region list does not keep one-byte ranges; a module of one byte still
// gets its region before and after the move.
TEST_F(Move_modules_test, OneByteModuleKeepsItsRegion) {
  arena_is_ram();
  load({module_input(Mod_kernel, "k", 1), module_input(Mod_plain, "one", 1)});
  provider.reserve();
  for (unsigned i = 0; i < 2; ++i) {
    unsigned long s = provider.module(i, true).start;
    // Region ends are inclusive, so begin and end are equal for a single byte.
    const Region *r = regions_list.find(Region(s, s));
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->name(), module_region_name);
    EXPECT_EQ(r->type(), Region::Boot);
    // Until the move, the region carries the module's index as its sub-type.
    EXPECT_EQ(r->sub_type(), i);
  }
  const unsigned long to = arena.addr(0x800000);
  provider.move_modules(to);
  for (unsigned i = 0; i < 2; ++i) {
    unsigned long s = provider.module(i, true).start;
    // One byte still takes a whole page, so the second module lands 0x1000 behind the first.
    EXPECT_EQ(s, to + 0x1000 * i);
    EXPECT_TRUE(data_at(i, s));
    const Region *r = regions_list.find(Region(s, s));
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->name(), module_region_name);
    EXPECT_EQ(r->type(), Region::Root);
    // A later placement cannot take the byte.
    EXPECT_NE(mem_manager->find_free_ram(1, s, s, 0), s);
  }
}

TEST_F(Move_modules_test, NoFreeRamForTheModulesExitsWithBothLists) {
  // Half of what is needed: the RAM has 0x4000 bytes, while the five modules take 0x8000 once each
  // is rounded to pages.
  ram_list.add(Region(arena.addr(), arena.addr(0x4000) - 1, ".ram", Region::Ram));
  load_five_at(arena.addr(0x800000));
  provider.reserve();
  clear_output();
  EXPECT_REBOOT(provider.move_modules(arena.addr()));
  std::string out = output();
  clear_output();
  // The expected lists come from the same dump functions, run after the stop, so the test does not
  // repeat their format. The loader's own output has to be saved and cleared first.
  ram_list.dump();
  regions_list.dump();
  const std::string lists = output();
  // Guards the comparison below, which would also pass if the dumps printed nothing.
  EXPECT_NE(lists.find("RAM"), std::string::npos);
  EXPECT_EQ(out, format("  Moving up to 5 modules behind %lx\r\n", arena.addr()) +
                     format("fatal: could not find free RAM region for modules\r\n"
                            "       need %lx bytes above %lx\r\n",
                            0x8000ul, arena.addr()) +
                     lists + reboot_tail());
}

TEST_F(Move_modules_test, TargetOutsideRamPanics) {
  struct Case {
    const char *what;
    unsigned long dest;
  };
  const Case cases[] = {
      {"behind RAM", arena.addr(arena.size())},
      {"across the end of RAM", arena.addr(arena.size()) - 0x800},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    arena_is_ram();
    load({module_input(Mod_kernel, "k", 0x1000)});
    Module_desc m = provider.module(0, true);
    clear_output();
    // Calls the single move directly, with index, target, source and size, because move_modules()
    // looks for free RAM itself. The moving line comes before the panic, as it is printed ahead of
    // the check.
    EXPECT_REBOOT(provider.move_one(0, c.dest, m.start, 0x1000));
    EXPECT_EQ(output(), moving_line(0, m.start, c.dest, 0x1000) + "Panic: Would move outside of RAM\r\n" +
                            reboot_tail());
  }
}

TEST_F(Move_modules_test, TargetOverOccupiedRegionPanicsWithTheRegions) {
  arena_is_ram();
  load({module_input(Mod_kernel, "k", 0x1000)});
  const unsigned long dest = arena.addr(0x800000);
  // A few bytes in the middle of the target page, touching neither its start nor its end, so the
  // whole range has to be checked for overlaps.
  regions_list.add(Region(dest + 0x10, dest + 0x20, ".occupied", Region::Boot));
  Module_desc m = provider.module(0, true);
  clear_output();
  EXPECT_REBOOT(provider.move_one(0, dest, m.start, 0x1000));
  std::string out = output();
  clear_output();
  regions_list.begin()->print();
  regions_list.dump();
  const std::string region_and_list = output();
  EXPECT_NE(region_and_list.find("occupied"), std::string::npos);
  EXPECT_EQ(out, moving_line(0, m.start, dest, 0x1000) +
                     format("ERROR: module target [%p-%p) overlaps\r\n", reinterpret_cast<void *>(dest),
                            reinterpret_cast<void *>(dest + 0xfff)) +
                     region_and_list + "cannot move module\r\n" + reboot_tail());
  // The target still has the arena's fill byte: the overlap is found before the copy starts.
  EXPECT_EQ(*arena.at(0x800000), Arena::fill);
}

}  // namespace
