// The region list fixture: a list of 16 slots and helpers that add, store
// and read back ranges; shared by the region list and free-space tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/boot_lists.h"
#include "support/console_test.h"
#include "support/ranges.h"

namespace {

// What the console shows for text printed with line feeds.
// The assertion report followed by the panic, with the line number left out.
inline std::string assertion_text(const char *function, const char *expr) {
  return crlf(std::string("pkg/bootstrap/server/src/region:N: ") + function + ": Assertion `" +
              expr + "' failed.\nAssertion\n") +
         reboot_tail();
}

const char *const Ctor_fn =
    "Region::Region(long long unsigned int, long long unsigned int, const char*, Type, short int, "
    "bool)";
const char *const Start_size_fn =
    "static Region Region::start_size(long long unsigned int, long unsigned int, const char*, "
    "Type, short int, bool)";

// One name for regions that are meant to merge: names compare as pointers.
const char X_name[] = ".x";

class Region_list_test : public Console_test {
protected:
  void SetUp() override {
    Console_test::SetUp();
    list.init(slots, slots + Slots, "regions");
  }

  void use_slots(unsigned n, unsigned long long max_combined = ~0ull,
                 unsigned long long address_limit = ~0ull) {
    list.init(slots, slots + n, "regions", max_combined, address_limit);
  }

  std::vector<Range> ranges() const {
    std::vector<Range> v;
    for (Region const &r : list) v.push_back({r.begin(), r.end()});
    return v;
  }

  void add_ranges(std::vector<Range> const &rs, const char *name = X_name,
                  Region::Type type = Region::Boot) {
    for (Range const &r : rs) list.add(Region(r.begin, r.end, name, type));
  }

  // Also one-byte regions, which only sub can leave behind.
  void store_exact(Range r) {
    if (r.begin != r.end) {
      list.add(Region(r.begin, r.end, X_name, Region::Boot));
      return;
    }
    list.add(Region(r.begin, r.end + 1, X_name, Region::Boot));
    ASSERT_TRUE(list.sub(Region(r.end + 1, r.end + 1)));
  }

  static const unsigned Slots = 16;
  Region slots[Slots];
  Region_list list;
};

}  // namespace
