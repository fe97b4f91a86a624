// The program header check at the top of the address space: a loaded
// segment may end on its last byte, one byte more wraps and stops the boot;
// headers without memory or that load nothing are not held to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/elf_reader.h"
#include "support/elf_builder.h"
#include "support/handoff_fixture.h"

namespace {

constexpr uint64_t Top = ~0ull;
constexpr uint32_t Pt_note = 4;

struct Seen {
  Module_desc mod;  // every walk's context begins with the module
  std::vector<uint64_t> paddr, memsz;
};

int record(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t, uint64_t p_memsz, uint64_t,
           uint32_t) {
  auto s = static_cast<Seen *>(ctx);
  s->paddr.push_back(p_paddr);
  s->memsz.push_back(p_memsz);
  return 0;
}

class Elf_bounds_test : public Handoff_test {};

TEST_F(Elf_bounds_test, ALoadedSegmentMayEndOnTheLastByteOfTheAddressSpace) {
  struct Case {
    const char *what;
    uint32_t type;  // 0: PT_LOAD
    uint64_t paddr, memsz;
    bool taken;
  } cases[] = {
      {"a page ending on the last byte", 0, Top - 0xfff, 0x1000, true},
      {"one byte more wraps", 0, Top - 0xfff, 0x1001, false},
      {"the last byte alone", 0, Top, 1, true},
      {"two bytes from the last", 0, Top, 2, false},
      {"all of the address space but byte 0", 0, 1, Top, true},
      {"the same from byte 2", 0, 2, Top, false},
      {"every byte but the last, from 0", 0, 0, Top, true},
      {"no memory at the last byte", 0, Top, 0, true},
      {"a note that would wrap loads nothing", Pt_note, Top - 0xfff, 0x2000, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    Elf_builder b;
    if (c.type == 0)
      b.load(c.paddr, {}, c.memsz);
    else
      b.header(c.type, c.paddr, c.memsz);
    Seen seen{arena.place(0x100000, b.build(), "rom/top.elf"), {}, {}};
    clear_output();
    if (c.taken) {
      EXPECT_EQ(elf_walk(record, &seen, nullptr, nullptr), 0);
      EXPECT_EQ(seen.paddr, std::vector<uint64_t>{c.paddr});
      EXPECT_EQ(seen.memsz, std::vector<uint64_t>{c.memsz});
      EXPECT_EQ(output(), "");
    } else {
      console.keys.push_back('k');
      EXPECT_REBOOT(elf_walk(record, &seen, nullptr, nullptr));
      EXPECT_TRUE(seen.paddr.empty()) << "no header is walked before every one is checked";
      EXPECT_EQ(output(), panic_text("Invalid ELF image rom/top.elf: segment 0 p_paddr 0x" + hex(c.paddr) +
                                     " + p_memsz 0x" + hex(c.memsz) +
                                     " runs past the end of the address space"));
    }
  }
}

}  // namespace
