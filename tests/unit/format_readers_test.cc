// The readers of outside input on their own: the ELF reader's walk and the
// attribute lookup, linked with nothing above the format layer (the image
// tool uses these readers on the host the same way).
#include <string.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/elf_reader.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/module_attrs.h"
#include "support/console_test.h"
#include "support/elf_builder.h"

namespace {

// The part of a header report that the tests compare; record() drops the other arguments.
struct Seen {
  uint64_t paddr, memsz;
  uint32_t flags;
  bool operator==(const Seen &o) const {
    return paddr == o.paddr && memsz == o.memsz && flags == o.flags;
  }
};

struct Walk {
  Module_desc mod;  // first: elf_walk reads it
  std::vector<Seen> seen;
};

// The context is the Walk passed to elf_walk, so the cast relies on callers handing over exactly
// that type. Returning 0 lets the walk go on to the next header.
int record(void *ctx, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t memsz, uint64_t,
           uint32_t flags) {
  static_cast<Walk *>(ctx)->seen.push_back({paddr, memsz, flags});
  return 0;
}

// The descriptor holds bare addresses into the vector, with an exclusive end. The image must
// outlive it and must not be resized afterwards, which is why callers keep it in a named variable.
Module_desc module_of(const std::vector<uint8_t> &image) {
  unsigned long start = reinterpret_cast<unsigned long>(image.data());
  return {start, start + image.size(), "kernel.elf", nullptr};
}

class Format_readers_test : public Console_test {};

TEST_F(Format_readers_test, ElfWalkReportsEveryHeaderWithItsKind) {
  std::vector<uint8_t> image = Elf_builder()
                                   .entry(0x200000)
                                   .load(0x200000, std::vector<uint8_t>(0x40, 1), 0x3000)
                                   .header(PT_DYNAMIC, 0x201000, 0x10)
                                   .header(kip::pt_kip, 0x202000, 0x1000)
                                   .header(kip::pt_koptions, 0x203000, 0x200)
                                   .build();
  Walk w{module_of(image), {}};
  const char *error = nullptr;
  uint64_t entry = 0;
  ASSERT_EQ(elf_walk(record, &w, &error, &entry), 0);
  EXPECT_EQ(entry, 0x200000u);
  // The load segment is readable and executable, the other headers readable.
  EXPECT_EQ(w.seen, (std::vector<Seen>{
                        {0x200000, 0x3000, Sect_read | Sect_exec | Sect_alloc | Sect_load},
                        {0x201000, 0x10, Sect_read | sect_kind(Sect_kind_dynamic)},
                        {0x202000, 0x1000, Sect_read | sect_kind(Sect_kind_kip)},
                        {0x203000, 0x200, Sect_read | sect_kind(Sect_kind_koptions)},
                    }));
}

TEST_F(Format_readers_test, ElfWalkRefusesWhatIsNoAarch64Elf64) {
  // The 64 zero bytes are as long as an ELF64 file header, so that case fails on the magic and not
  // on the length. The others have a valid magic and each change one property of the default
  // image.
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    const char *error;
  } cases[] = {
      {"no magic", std::vector<uint8_t>(64, 0), "no ELF executable"},
      {"ELF32", Elf_builder().ident(ELFCLASS32, ELFDATA2LSB).build(), "wrong ELF architecture"},
      {"big-endian", Elf_builder().ident(ELFCLASS64, ELFDATA2MSB).build(), "wrong ELF architecture"},
      {"x86-64", Elf_builder().machine(EM_X86_64).build(), "wrong ELF architecture"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Walk w{module_of(c.image), {}};
    const char *error = nullptr;
    EXPECT_EQ(elf_walk(record, &w, &error, nullptr), -1);
    EXPECT_STREQ(error, c.error);
    // The file header is judged before the first callback, so a refused image leaves no partial
    // results with the caller.
    EXPECT_TRUE(w.seen.empty());
  }
}

TEST_F(Format_readers_test, ElfWalkPanicsOnAHeaderTableOutsideTheModule) {
  std::vector<uint8_t> image = Elf_builder().load(0x200000, {1, 2, 3}, 0x1000).build();
  // The table starts inside the module but only 8 bytes of its first entry remain, so checking the
  // start alone would not notice. Resizing comes before module_of(), which takes the end address
  // from the vector.
  image.resize(Elf_builder::phdr(0) + 8);  // the program header cut short
  Walk w{module_of(image), {}};
  // A damaged table does not return -1 like a foreign file type does; it ends in a panic, with the
  // module's name in the message.
  EXPECT_REBOOT(elf_walk(record, &w, nullptr, nullptr));
  EXPECT_NE(output().find("Invalid ELF image kernel.elf: program header table"), std::string::npos)
      << output();
}

TEST_F(Format_readers_test, AttributeLookupFindsKeysAndTellsEmptyFromAbsent) {
  // "ATTR", then records of one-byte key and value lengths, then the end byte.
  static const char list[] = "ATTR\x80\x05\x03nodes0-1\x80\x05\x00reloc\x00";
  Attr_value nodes = find_attr(list, "nodes");
  ASSERT_TRUE(nodes.found);
  // The value has no terminator, the next record follows directly; it has to be read by its
  // length, here 3.
  EXPECT_EQ(std::string(nodes.value, nodes.length), "0-1");
  Attr_value reloc = find_attr(list, "reloc");
  // An empty value still counts as found, so callers must look at the flag and not at the length
  // to see whether a key is there.
  EXPECT_TRUE(reloc.found);
  EXPECT_EQ(reloc.length, 0u);
  // A key has to match in full length: "node" is only the beginning of "nodes". A wrong magic and
  // a null record pointer likewise give not found, without a panic.
  EXPECT_FALSE(find_attr(list, "node").found);
  EXPECT_FALSE(find_attr("ATTX\x80", "nodes").found);
  EXPECT_FALSE(find_attr_in_records(nullptr, "nodes").found);
}

}  // namespace
