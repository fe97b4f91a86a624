// The appended boot data: the start-up check of the image information header,
// the end of the module information strings, record access and attribute
// lookup.
#include <functional>

#include "boot_image_fixture.h"
#include "support/elf_builder.h"

using namespace boot_image;
using q9image::Attribute;

namespace {

// Each image test builds a boot image with the image tool's library, places it in the arena and
// lets init_modules_infos work on it. place fills the global image_info and fake_loader_image, so
// a test changes header fields after place and before the start-up call. The call leaves its
// results in image_info, mod_header and modinfo_end, where the tests and the record functions read
// them; the fixture restores these globals afterwards. The Find_attr tests need no image: they run
// the attribute lookup on lists held in memory, some built by hand and some by the tool's encoder.
const std::vector<q9image::Module_input> three_modules() {
  return {module_input(Mod_kernel, "kernel.elf", 0x2345, {}, "-v"),
          module_input(Mod_pager0, "pager", 0x100, {{"nodes", "0"}}),
          module_input(Mod_roottask, "roottask", 0x1000)};
}

class Init_modules_infos_test : public Boot_image_test {};

// Compared as the whole output together with reboot_tail(), so a message printed before it fails
// the test too.
const char not_filled[] = "bootstrap ELF file post-processing did not run\r\n";

// Headers the build step did not (completely) fill stop the boot, after the
// addresses have been moved.
TEST_F(Init_modules_infos_test, IncompleteHeadersStopTheBoot) {
  // spoil gets the load address because two cases need a field that is nonzero in the image and
  // becomes 0 only when that address is added.
  struct Case {
    const char *what;
    std::function<void(unsigned long base)> spoil;
  };
  // The last two cases store 0 - base in unsigned arithmetic: adding base wraps to exactly 0, so a
  // check made before the move would let them through.
  const Case cases[] = {
      {"magic and zeros only", [](unsigned long) { memset(image_info.fields, 0, sizeof image_info.fields); }},
      {"fill mark 0", [](unsigned long) { le_write32(image_info_field(ii_fill_mark), 0); }},
      {"modinfo offset 0", [](unsigned long) { le_write64(image_info_field(ii_modinfo_offset), 0); }},
      {"image end 0 once moved",
       [](unsigned long base) { le_write64(image_info_field(ii_image_end), 0 - uint64_t(base)); }},
      {"appended start 0 once moved",
       [](unsigned long base) { le_write64(image_info_field(ii_appended_start), 0 - uint64_t(base)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // place copies a fresh header into image_info, so it must precede spoil, and the damage of one
    // case does not reach the next.
    place(three_modules(), 0x100000);
    unsigned long base = arena.addr(0x100000);
    c.spoil(base);
    clear_output();
    EXPECT_REBOOT(init_modules_infos(*current_platform));
    EXPECT_EQ(output(), std::string(not_filled) + reboot_tail());
    // The image is linked at 0, so finding base here shows that the move was done before the boot
    // stopped. This holds even for the case whose fields were all zeroed.
    EXPECT_EQ(info_field(ii_image_start), base);
  }
}

// An image whose header the platform maps from its load address to where
// the test holds it.
class Mapping_platform : public Test_platform {
public:
  // Keeps the distance from the image start: with from at 1 GiB, address 0x40000000 + n becomes to
  // + n. The unsigned arithmetic also works when to lies below from.
  unsigned long long image_to_phys(unsigned long long a) override {
    asked.push_back(a);
    return a - from + to;
  }
  unsigned long long from = 0, to = 0;
  // Every address asked for, in order, so that a test can check the number of translations as well
  // as their argument.
  std::vector<unsigned long long> asked;
};

// The load address is only a number here, not host memory. The header can therefore be reached
// only through image_to_phys, while the address fields must hold load addresses and not the
// arena's.
TEST_F(Init_modules_infos_test, MovesTheAddressesToTheLoadAddress) {
  struct Case {
    const char *what;
    unsigned long long load_address;
    uint64_t extra_address;
  };
  // An extra address of 0 means there is none and must stay 0 after the move. The second case
  // expects 0x5000 + 0x1000000 = 0x1005000.
  const Case cases[] = {
      {"linked at 0, loaded at 1 GiB", 1ull << 30, 0},
      {"loaded at 16 MiB, with an extra address", 16ull << 20, 0x5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    place(three_modules(), 0x100000);
    // Written after place, which overwrites the whole of image_info.
    le_write64(image_info_field(ii_extra_address), c.extra_address);
    // Read before the start-up call, because that call changes the fields in place.
    uint64_t end = info_field(ii_image_end), appended = info_field(ii_appended_start);
    uint64_t modinfo = info_field(ii_modinfo_offset);
    // With a link address of 0, the distance to move equals the load address, which the sums below
    // rely on.
    ASSERT_EQ(info_field(ii_image_start), 0u);

    Mapping_platform mapping;
    mapping.from = c.load_address;
    mapping.to = arena.addr(0x100000);
    current_platform = &mapping;
    // Replaces the arena addresses that place has just set.
    fake_loader_image.image_base = c.load_address;
    fake_loader_image.loaded_image_end = c.load_address + image_file.size();
    init_modules_infos(*current_platform);
    // mapping ends with this round of the loop, so the global must not keep pointing to it.
    current_platform = &platform;

    EXPECT_EQ(info_field(ii_image_start), c.load_address);
    EXPECT_EQ(info_field(ii_image_end), end + c.load_address);
    EXPECT_EQ(info_field(ii_appended_start), appended + c.load_address);
    EXPECT_EQ(info_field(ii_extra_address), c.extra_address ? c.extra_address + c.load_address : 0);
    // An offset from the image start, not an address, so the move must leave it alone.
    EXPECT_EQ(info_field(ii_modinfo_offset), modinfo);
    // Exactly one translation is expected, and it is asked for the moved address of the module
    // header.
    EXPECT_EQ(mapping.asked, std::vector<unsigned long long>{c.load_address + modinfo});
    EXPECT_EQ(mod_header, arena.at(0x100000 + modinfo));
    EXPECT_EQ(memcmp(mod_header, modinfo_hdr_magic, magic_size), 0);
    EXPECT_STREQ(loader_cmdline(), default_loader_cmdline);
  }
}

// The alignment assertion, by its expression and the function it names,
// for a header one and four bytes off; a multiple of 8 passes.
TEST_F(Init_modules_infos_test, MisalignedModuleHeaderFailsTheAlignmentAssertion) {
  // The arena is page-aligned and the image lies at 0x100000 in it, so the low three bits of the
  // header address are those of the offset: 4 and 1 here, both caught by the mask 7.
  for (uint64_t shift : {4u, 1u}) {
    SCOPED_TRACE(shift);
    reset();
    place(three_modules(), 0x100000);
    const uint64_t offset = info_field(ii_modinfo_offset) + shift;
    le_write64(image_info_field(ii_modinfo_offset), offset);
    clear_output();
    EXPECT_REBOOT(init_modules_infos(*current_platform));
    const std::string out = output();
    // rfind with position 0 tests for a prefix. The text between this prefix and the function name
    // is not compared, so moving the assertion within its source file does not break the test.
    EXPECT_EQ(out.rfind("pkg/bootstrap/server/src/boot_modules:", 0), 0u) << out;
    EXPECT_NE(out.find(": void init_modules_infos(): Assertion `(reinterpret_cast<unsigned "
                       "long>(mod_header) & 7ul) == 0' failed.\r\nAssertion\r\n" +
                       std::string(reboot_tail())),
              std::string::npos)
        << out;
  }
  // The counterpart with the offset as built: the same call must return and print nothing.
  reset();
  place(three_modules(), 0x100000);
  ASSERT_EQ(info_field(ii_modinfo_offset) % 8, 0u);
  clear_output();
  init_modules_infos(*current_platform);
  EXPECT_EQ(output(), "");
}

// One past the last string: the layout puts the strings one behind the
// other, so their end follows from their lengths alone.
TEST_F(Init_modules_infos_test, ModinfoEndIsOnePastTheLastStringWhateverTheAttributeLists) {
  // The mix covers modules with and without arguments and attributes, and a 300-byte attribute
  // value that must not be counted as part of the strings.
  std::vector<q9image::Module_input> mods = {
      module_input(Mod_kernel, "k.elf", 0x1800, {{"reloc", "y"}}, "-a -b"),
      module_input(Mod_pager0, "dir/pager", 0x1000, {{"nodes", "0:1"}}),
      module_input(Mod_roottask, "rt", 0x20),
      module_input(Mod_plain, "data/one", 0x5000, {{"k", std::string(300, 'v')}}),
      module_input(Mod_plain, "two", 7, {}, "x y z"),
  };
  load(mods, 0x100000, "bootstrap -wait");
  // The strings begin with the loader command line, here 15 characters and its terminator, so the
  // first module's strings start 16 bytes further on.
  unsigned long expected = reinterpret_cast<unsigned long>(loader_cmdline()) + strlen("bootstrap -wait") + 1;
  for (const auto &m : mods) {
    // A module without arguments has its name alone as command line, with no trailing space.
    std::string cmdline = m.args.empty() ? m.name : m.name + " " + m.args;
    // Lengths include the terminators. Module "two" adds 4 for its name, 10 for "two x y z" and
    // twice 33, together 80 bytes.
    expected += m.name.size() + 1 + cmdline.size() + 1 + 33 + 33;
  }
  EXPECT_EQ(modinfo_end, expected);

  // An attribute list behind the last string changes nothing either.
  q9image::Bytes list = q9image::encode_attr_list({{"nodes", "1"}});
  memcpy(reinterpret_cast<void *>(expected + 16), list.data(), list.size());
  // Record 4 belongs to the last module, which was built without attributes.
  unsigned char *r = module_record(4);
  // The field holds a distance from the start of its own record, not an address.
  le_write64(r + mi_attrs_offset, expected + 16 - reinterpret_cast<unsigned long>(r));
  init_modules_infos(*current_platform);
  EXPECT_EQ(modinfo_end, expected);
}

class Record_access_test : public Boot_image_test {};

TEST_F(Record_access_test, ModulesReadTheirRecords) {
  load(three_modules());
  // Stops the test on a wrong count, since the loop below reads three records.
  ASSERT_EQ(provider.num_modules(), 3u);
  const char *names[] = {"kernel.elf", "pager", "roottask"};
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Module_desc d = provider.module(i, true);
    EXPECT_TRUE(data_at(i, d.start));
    // end is exclusive. The kernel's size of 0x2345 is no multiple of a page, so the next module's
    // alignment does not come from the sizes.
    EXPECT_EQ(d.end - d.start, inputs[i].data.size());
    EXPECT_EQ(d.start % 4096, 0u);
    EXPECT_STREQ(d.name, names[i]);
    // module_index must undo module_record.
    EXPECT_EQ(module_index(module_record(i)), i);
  }
  EXPECT_STREQ(module_cmdline(module_record(0)), "kernel.elf -v");
  // Only the root pager has attributes; the others read as empty lists.
  EXPECT_EQ(provider.module(0, true).attrs, nullptr);
  ASSERT_NE(provider.module(1, true).attrs, nullptr);
  // attrs points to the first record behind the list's tag, hence this lookup and not find_attr,
  // which expects the tag.
  Attr_value v = find_attr_in_records(provider.module(1, true).attrs, "nodes");
  ASSERT_TRUE(v.found);
  // The value carries a length and has no terminator of its own, so it must not be read as a C
  // string.
  EXPECT_EQ(std::string(v.value, v.length), "0");
}

// ---- attribute lists ----

// One record with explicit width codes for its length fields.
std::string attr_record(unsigned k, unsigned v, const std::string &key, const std::string &value) {
  // Bit 7 marks a record, bits 0-1 hold the key's width code and bits 2-3 the value's. A code n
  // means a field of 1 << n bytes, so two 2-byte fields give 0x80 | 1 | 4 = 0x85.
  std::string r(1, char(0x80 | k | v << 2));
  // Lowest byte first. The cast keeps the shift defined for 8-byte fields, where it reaches 56.
  for (unsigned i = 0; i < (1u << k); ++i) r += char((uint64_t(key.size()) >> (8 * i)) & 0xff);
  for (unsigned i = 0; i < (1u << v); ++i) r += char((uint64_t(value.size()) >> (8 * i)) & 0xff);
  return r + key + value;
}

TEST(Find_attr, ReadsEveryLengthFieldWidthAndMatchesWholeKeysOnly) {
  struct Case {
    const char *what;
    std::string list;
    const char *key;
    bool found;
    std::string value;
  };
  // A zero byte ends the list, as it lacks the record mark in bit 7. It is built by count because
  // a literal "\0" would convert to an empty string.
  const std::string end(1, '\0');
  // Cases with two records make the lookup step over the first one by its lengths. In "mixed
  // widths" that is 1 mark, 1 + 8 length bytes, 1 key byte and no value: 11 bytes.
  const Case cases[] = {
      {"1-byte lengths", "ATTR" + attr_record(0, 0, "reloc", "y") + end, "reloc", true, "y"},
      {"2-byte lengths (marker 0x85)", "ATTR" + attr_record(1, 1, "reloc", "yes") + end, "reloc", true, "yes"},
      {"4-byte lengths", "ATTR" + attr_record(2, 2, "a", "b") + attr_record(2, 2, "nodes", "1-2") + end,
       "nodes", true, "1-2"},
      {"8-byte lengths", "ATTR" + attr_record(3, 3, "nodes", std::string(300, '7')) + end, "nodes", true,
       std::string(300, '7')},
      {"mixed widths", "ATTR" + attr_record(0, 3, "x", "") + attr_record(3, 0, "reloc", "1") + end, "reloc",
       true, "1"},
      {"empty value", "ATTR" + attr_record(0, 0, "nodes", "") + end, "nodes", true, ""},
      {"longer key with the same start", "ATTR" + attr_record(0, 0, "nodesx", "1") + end, "nodes", false, ""},
      {"shorter key that is the start", "ATTR" + attr_record(0, 0, "node", "1") + end, "nodes", false, ""},
      {"first of two equal keys",
       "ATTR" + attr_record(0, 0, "nodes", "1") + attr_record(0, 0, "nodes", "2") + end, "nodes", true, "1"},
      {"no such key", "ATTR" + attr_record(0, 0, "reloc", "y") + end, "nodes", false, ""},
      {"no records", "ATTR" + end, "nodes", false, ""},
      {"no tag", "ATTX" + attr_record(0, 0, "nodes", "1") + end, "nodes", false, ""},
      {"a record magic instead of a list", "<< Mivo-bootstrap-modinfo-mod >>", "nodes", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Attr_value v = find_attr(c.list.data(), c.key);
    ASSERT_EQ(v.found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(std::string(v.value, v.length), c.value);
    // The result must point into the list itself, and stay within its bounds even for an empty
    // value.
    EXPECT_GE(v.value, c.list.data());
    EXPECT_LE(v.value + v.length, c.list.data() + c.list.size());
    // The same records behind the tag.
    Attr_value w = find_attr_in_records(c.list.data() + 4, c.key);
    // Pointers are compared, not contents: both lookups must find the same record.
    EXPECT_EQ(w.value, v.value);
    EXPECT_EQ(w.length, v.length);
  }
  // A module without attributes has a null list, which must read as one without matches.
  EXPECT_FALSE(find_attr_in_records(nullptr, "nodes").found);
}

// The library's encoder picks the narrowest fields; the loader reads them.
TEST(Find_attr, ReadsTheToolsEncoding) {
  // The lengths force different widths: 70000 does not fit in two bytes, and the key of 300 does
  // not fit in one. The keys behind "big" are found only if its long value is skipped correctly.
  const std::vector<Attribute> attrs = {
      {"nodes", "0:2-3"}, {"big", std::string(70000, 'b')}, {"reloc", ""}, {std::string(300, 'k'), "v"}};
  q9image::Bytes list = q9image::encode_attr_list(attrs);
  for (const Attribute &a : attrs) {
    Attr_value v = find_attr(reinterpret_cast<const char *>(list.data()), a.key.c_str());
    ASSERT_TRUE(v.found) << a.key.substr(0, 10);
    EXPECT_EQ(std::string(v.value, v.length), a.value);
  }
  size_t used = 0;
  EXPECT_EQ(q9image::decode_attr_list(list.data(), list.size(), &used), attrs);
  // The decoder must consume the list to its last byte, leaving nothing behind the end mark.
  EXPECT_EQ(used, list.size());
}

}  // namespace
