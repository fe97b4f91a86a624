// The loader's options: white space and option search, number reading,
// "-mem=" regions, the RAM list print-out and the presetting of free RAM
// (run on host buffers that RAM-list regions cover).

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/cpu.h"
#include "pkg/bootstrap/server/src/loader_options.h"
#include "pkg/bootstrap/server/src/preset.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "support/loader_test.h"
#include "support/ranges.h"

namespace {

// Stands for several things in the tables below: "no limit" for the RAM list, the value a number
// too large for 64 bits reads as, the value "-1" wraps to, and the last address there is.
const unsigned long long All_ones = ~0ull;

// Fixture with the system's two lists set up empty, as the boot driver does.
class Options_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    setup_lists(All_ones);
  }
  void TearDown() override {
    // The lists are global objects on global storage, so regions left in them would still be there
    // for a later test that does not set them up itself.
    setup_lists(All_ones);
    Loader_test::TearDown();
  }

  // Running init on the storage again empties a list, which is why the table tests call this
  // before each case. Only the RAM list gets the limit; the regions list takes none.
  void setup_lists(unsigned long long max_ram) {
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", max_ram);
  }

  // As the boot driver adds them, on a processor with 48-bit physical addresses.
  static bool add_mem(const char *line, unsigned pa_bits = 48) {
    // Reads the whole line and adds its ranges in one step. The result is true once at least one
    // "-mem=" was accepted, even if others on the line were ignored.
    return add_mem_options(read_loader_options(line), pa_bits);
  }

  // Copies the list in its own order, which is by address and not by time of adding, so expected
  // ranges are written in ascending order. Ends are inclusive: 4 KB at 0 is {0, 0xfff}.
  static std::vector<Range> ram_ranges() {
    std::vector<Range> v;
    for (Region const &r : ram_list) v.push_back({r.begin(), r.end()});
    return v;
  }
};

// --- White space and option search -----------------------------------------

TEST(Loader_options, WhiteSpaceIsExactlyTheSixControlBytesAndBlank) {
  // Runs through all 256 byte values, so NUL and the bytes from 0x80 up are covered too. Where
  // char is signed the latter arrive as negative values and must still not count as white space.
  for (int b = 0; b < 256; ++b) {
    bool expected = b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
    EXPECT_EQ(is_white_space(char(b)), expected) << "byte 0x" << std::hex << b;
  }
}

TEST(Loader_options, FindOptionAtWordStarts) {
  // A match needs the start of the text or white space before it, but nothing particular behind
  // it: "-waiting" is found as "-wait". A hit inside a word does not end the search, so "x-wait
  // -wait" gives offset 7.
  struct Case {
    const char *text, *option;
    long at;  // offset of the result, -1 for none
  } cases[] = {
      {"bootstrap", "-wait", -1},
      {"", "-wait", -1},
      {"-wait", "-wait", 0},
      {"bootstrap -wait", "-wait", 10},
      {"bootstrap -waiting", "-wait", 10},
      {"x-wait", "-wait", -1},
      {"x-wait -wait", "-wait", 7},
      {"a-wait-wait\t-wait", "-wait", 12},
      {"bootstrap\t-wait", "-wait", 10},
      {"bootstrap\n-wait", "-wait", 10},
      {"bootstrap\v-wait", "-wait", 10},
      {"bootstrap\f-wait", "-wait", 10},
      {"bootstrap\r-wait", "-wait", 10},
      {"bootstrap\x85-wait", "-wait", -1},
      {"bootstrap\xa0-wait", "-wait", -1},
      {"bootstrap\xff-wait -wait", "-wait", 16},
      {"bootstrap -mem=1M@0 -maxmem=5", "-maxmem=", 20},
      {"bootstrap -maxmem=5", "-mem=", -1},
      {"bootstrap --wait", "-wait", -1},
  };
  for (auto const &c : cases) {
    const char *found = find_option(c.text, c.option);
    EXPECT_EQ(found ? long(found - c.text) : -1, c.at) << '"' << c.text << '"';
  }
  // A null text counts as a line without options.
  EXPECT_EQ(find_option(nullptr, "-wait"), nullptr);
}

// --- Number reading ----------------------------------------------------------

TEST(Loader_options, NumbersReadLikeStrtoul) {
  // The first reader takes the base from the prefix, the second is fixed to ten. So "010" is 8 or
  // 10, and "0x40" is 0x40 or a 0 that stops at the x. "09" is an octal 0 that stops at the 9. A
  // number that is too large gives all ones but its digits are still consumed, and without digits
  // the end stays at the start of the text.
  struct Case {
    const char *text;
    unsigned long long number, decimal;
    long number_end, decimal_end;  // offsets of the first character behind
  } cases[] = {
      {"0x01100001", 0x01100001, 0, 10, 1},
      {"0X1f rest", 0x1f, 0, 4, 1},
      {"010", 8, 10, 3, 3},
      {"0", 0, 0, 1, 1},
      {"4096", 4096, 4096, 4, 4},
      {"  \t42", 42, 42, 5, 5},
      {"+5", 5, 5, 2, 2},
      {"-1", All_ones, All_ones, 2, 2},
      {"-0x10", 0xfffffffffffffff0ull, 0, 5, 2},
      {"0xffffffffffffffff", All_ones, 0, 18, 1},
      {"0x1ffffffffffffffff", All_ones, 0, 19, 1},
      {"99999999999999999999", All_ones, All_ones, 20, 20},
      {"18446744073709551615", All_ones, All_ones, 20, 20},
      {"18446744073709551614", All_ones - 1, All_ones - 1, 20, 20},
      {"12abc", 12, 12, 2, 2},
      {"09", 0, 9, 1, 2},
      {"", 0, 0, 0, 0},
      {"x", 0, 0, 0, 0},
      {"0x40", 0x40, 0, 4, 1},
  };
  for (auto const &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(read_number(c.text, &end), c.number) << c.text;
    EXPECT_EQ(end - c.text, c.number_end) << c.text;
    EXPECT_EQ(read_decimal(c.text, &end), c.decimal) << c.text;
    EXPECT_EQ(end - c.text, c.decimal_end) << c.text;
  }
  // The end pointer may be null when the caller does not need it; the leading 0 still selects
  // octal, so both sides are 63.
  EXPECT_EQ(read_number("077", nullptr), 077u);
}

TEST(Loader_options, OptionNumberBehindOneSeparator) {
  // Exactly one character behind the name is skipped, whatever it is, so "-modaddrX5" reads 5.
  // Further blanks are skipped by the number reading itself. A separator with nothing behind it
  // reads as 0, while a line that ends at the name reads nothing.
  struct Case {
    const char *line;
    bool read;
    unsigned long long value;
  } cases[] = {
      {"bootstrap -modaddr 0x01100001", true, 0x01100001},
      {"bootstrap -modaddr=0x01100001", true, 0x01100001},
      {"bootstrap -modaddrX5 -wait", true, 5},
      {"bootstrap -modaddr 0xffffffffffffffff", true, All_ones},
      {"bootstrap -modaddr -1", true, All_ones},
      {"bootstrap -modaddr  0x2000", true, 0x2000},
      {"bootstrap -modaddr ", true, 0},
      {"bootstrap -modaddr", false, 0xdefau},
  };
  for (auto const &c : cases) {
    // The text ends right behind the line's NUL: reading past it would be
    // caught by the sanitizer build.
    std::vector<char> text(c.line, c.line + strlen(c.line) + 1);
    const char *opt = find_option(text.data(), "-modaddr");
    ASSERT_NE(opt, nullptr);
    // A value that shows whether it was written: if nothing is read it has to stay as it is. The
    // last case expects just this number, 0xdefa with the suffix u.
    unsigned long long value = 0xdefa;
    EXPECT_EQ(read_option_number(opt, strlen("-modaddr"), &value), c.read) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

TEST(Loader_options, ParseMemSizeSuffixesAndErrors) {
  // A result of 0 means success. K is taken in both cases but M and G only as capitals, so "64m@0"
  // reads 64 and stops at the m. A missing number reads as 0 without an error. All ones is refused
  // however it came about, and so is a size that reaches 2^64: 0x400000000G is 2^34 times 2^30,
  // and 0x3ffffffffG is the last that fits.
  struct Case {
    const char *text;
    int result;
    unsigned long long value;  // checked on success only
    long end;                  // offset behind number and suffix; checked on success only
  } cases[] = {
      {"64M@0", 0, 64ull << 20, 3},
      {"1G", 0, 1ull << 30, 2},
      {"4K", 0, 4096, 2},
      {"4k", 0, 4096, 2},
      {"64m@0", 0, 64, 2},
      {"4g", 0, 4, 1},
      {"0x1000@0", 0, 0x1000, 6},
      {"0x10M", 0, 16ull << 20, 5},
      {"010K", 0, 8192, 4},
      {"0", 0, 0, 1},
      {"@0", 0, 0, 0},
      {"0x3ffffffffG", 0, 0x3ffffffffull << 30, 12},
      {"-1", 1, 0, 0},
      {"-1M", 1, 0, 0},
      {"0xffffffffffffffff", 1, 0, 0},
      {"99999999999999999999", 1, 0, 0},
      {"0x400000000G", 1, 0, 0},      // 2^64 bytes
      {"0x100000000000M", 1, 0, 0},   // 2^64 bytes
      {"0x40000000000000K", 1, 0, 0}, // 2^64 bytes
  };
  for (auto const &c : cases) {
    unsigned long long value = 7;
    const char *end = nullptr;
    EXPECT_EQ(parse_mem_size(c.text, &value, &end), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(end - c.text, c.end) << c.text;
    }
  }
}

// --- "-mem=" -----------------------------------------------------------------

// The loader's options are read once, into one value; what it holds for each
// option, and where an option is not one (inside a word, or a name without
// its value at the end of the line).
TEST(Loader_options, ReadOnceIntoOneValue) {
  // The last two fields have defaults so that rows about other options can leave them out. An
  // option with "=" in its name counts as given even without a number, so "-presetmem=" presets
  // with 0, but "-modaddr" at the end of the line is not given. "-maxmem=x" has no digits and
  // becomes a limit of 0, not "no limit".
  struct Case {
    const char *cmdline;
    bool noserial, wait;
    unsigned long long ram_limit;
    bool modaddr_given;
    unsigned long long modaddr;
    bool preset;
    unsigned preset_value;
    bool verify = false;
    bool keep_boot_services = false;
  } cases[] = {
      {"", false, false, All_ones, false, 0, false, 0},
      {"bootstrap -noserial -wait", true, true, All_ones, false, 0, false, 0},
      {"bootstrap x-noserial -waiting", false, true, All_ones, false, 0, false, 0},
      {"bootstrap -maxmem=1024", false, false, 1ull << 30, false, 0, false, 0},
      {"bootstrap -maxmem=17592186044416", false, false, All_ones, false, 0, false, 0},
      {"bootstrap -maxmem=x", false, false, 0, false, 0, false, 0},
      {"bootstrap -modaddr 0x2345678", false, false, All_ones, true, 0x2345678, false, 0},
      {"bootstrap -modaddr=-1", false, false, All_ones, true, All_ones, false, 0},
      {"bootstrap -modaddr", false, false, All_ones, false, 0, false, 0},
      {"bootstrap -presetmem=0x15a", false, false, All_ones, false, 0, true, 0x5a},
      {"bootstrap -presetmem=", false, false, All_ones, false, 0, true, 0},
      {"bootstrap -verify", false, false, All_ones, false, 0, false, 0, true},
      {"bootstrap x-verify -verifying", false, false, All_ones, false, 0, false, 0, true},
      {"bootstrap x-verify", false, false, All_ones, false, 0, false, 0, false},
      {"bootstrap -keepbootservices", false, false, All_ones, false, 0, false, 0, false, true},
      {"bootstrap -noserial\t-keepbootservices -verify", true, false, All_ones, false, 0, false, 0,
       true, true},
      {"bootstrap x-keepbootservices -keepboot", false, false, All_ones, false, 0, false, 0, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    const Loader_options o = read_loader_options(c.cmdline);
    EXPECT_EQ(o.noserial, c.noserial);
    EXPECT_EQ(o.wait, c.wait);
    EXPECT_EQ(o.ram_limit, c.ram_limit);
    // The limit can also be read on its own, without the other options; both ways have to agree.
    EXPECT_EQ(ram_limit(c.cmdline), c.ram_limit);
    EXPECT_EQ(o.modaddr_given, c.modaddr_given);
    // The address has a meaning only together with its flag, so it is not compared when the option
    // was not given.
    if (c.modaddr_given) {
      EXPECT_EQ(o.modaddr, c.modaddr);
    }
    EXPECT_EQ(o.preset, c.preset);
    EXPECT_EQ(unsigned(o.preset_value), c.preset_value);
    EXPECT_EQ(o.verify, c.verify);
    EXPECT_EQ(o.keep_boot_services, c.keep_boot_services);
  }
}

TEST_F(Options_test, MemOptionsAddRamRegions) {
  // A range ends at start + size - 1: 64M at 0x40000000 gives 0x43ffffff. The "@" must follow the
  // size directly, so a blank before it or a small m makes the value malformed, and a malformed
  // value or a size of zero is passed over while the rest of the line is still read.
  struct Case {
    const char *line;
    bool accepted;
    std::vector<Range> ram;
  } cases[] = {
      {"bootstrap", false, {}},
      {"bootstrap -mem=64M@0x40000000", true, {{0x40000000, 0x43ffffff}}},
      {"-mem=0x1000@0", true, {{0, 0xfff}}},
      {"bootstrap -mem=16K@0x1000 -wait", true, {{0x1000, 0x4fff}}},
      {"bootstrap\t-mem=1G@0", true, {{0, 0x3fffffff}}},
      {"bootstrap -mem=64m@0x40000000", false, {}},
      {"bootstrap -mem=0@0x1000", false, {}},
      {"bootstrap -mem=64M", false, {}},
      {"bootstrap -mem=64M @0", false, {}},
      {"bootstrap -mem=-1@0", false, {}},
      {"bootstrap -mem=1M@-1", false, {}},
      {"bootstrap -mem=@0x1000", false, {}},
      {"bootstrap x-mem=64M@0", false, {}},
      {"bootstrap -mem=64M@0x10000000 -mem=64M@0",
       true,
       {{0, 0x3ffffff}, {0x10000000, 0x13ffffff}}},
      {"bootstrap -mem=0@0 -mem=1M@0x100000 -mem=64M -mem=2M@0x200000",
       true,
       {{0x100000, 0x1fffff}, {0x200000, 0x3fffff}}},
      {"bootstrap x-mem=1M@0 -mem=1M@0x100000", true, {{0x100000, 0x1fffff}}},
  };
  for (auto const &c : cases) {
    // Several cases cover the same addresses. Without empty lists the 1G at 0 would overlap the
    // ranges of the cases before it and end in a panic.
    setup_lists(All_ones);
    EXPECT_EQ(add_mem(c.line), c.accepted) << c.line;
    EXPECT_EQ(ram_ranges(), c.ram) << c.line;
    for (Region const &r : ram_list) {
      EXPECT_STREQ(r.name(), ".ram");
      EXPECT_EQ(r.type(), Region::Ram);
      EXPECT_EQ(r.sub_type(), 0);
      EXPECT_FALSE(r.kip_flag());
    }
  }
  EXPECT_FALSE(add_mem(nullptr));
  EXPECT_EQ(output(), "");
}

TEST_F(Options_test, MemOptionsThatTheSizeLimitDropsStillCount) {
  const char *line = "bootstrap -maxmem=64 -mem=64M@0 -mem=64M@0x10000000";
  // The limit has to be known before the first range is added, because the list applies it while
  // adding. Here it is 64 << 20 = 0x4000000: the first range ends one byte below it, the second
  // starts above it and is dropped whole.
  setup_lists(read_decimal(find_option(line, "-maxmem=") + strlen("-maxmem="), nullptr) << 20);
  EXPECT_TRUE(add_mem(line));
  EXPECT_EQ(ram_ranges(), (std::vector<Range>{{0, 0x3ffffff}}));
  EXPECT_EQ(output(), crlf("  Dropping 'RAM' region   [ 10000000,  13ffffff] {  4000000} due to "
                           "64 MB size limit\n"));
}

TEST_F(Options_test, MaxmemInHexReadsAsZeroAndDropsAllRam) {
  const char *line = "bootstrap -maxmem=0x40 -mem=1M@0";
  // Decimal reading stops at the x of "0x40", so the limit becomes 0 << 20 and no RAM fits below
  // it.
  setup_lists(read_decimal(find_option(line, "-maxmem=") + strlen("-maxmem="), nullptr) << 20);
  // The result counts the options that were accepted and not the regions that stayed: it is true
  // although the list ends up empty.
  EXPECT_TRUE(add_mem(line));
  EXPECT_TRUE(ram_ranges().empty());
  EXPECT_EQ(output(), crlf("  Dropping 'RAM' region   [        0,     fffff] {   100000} due to "
                           "0 MB size limit\n"));
}

TEST_F(Options_test, OverlappingMemOptionsPanic) {
  // The second range, 0x100000 to 0x1fffff, lies inside the first. The printed list shows only the
  // first range, so the overlap is noticed before the new region goes in.
  EXPECT_REBOOT(add_mem("bootstrap -mem=64M@0 -mem=1M@0x100000"));
  EXPECT_EQ(output(), crlf("  New region for list RAM:\t    [   100000,    1fffff] {   100000} Ram "
                           "   ram\n"
                           "  overlaps with:         \t    [        0,   3ffffff] {  4000000} Ram "
                           "   ram\n"
                           "Regions of list 'RAM'\n"
                           "    [        0,   3ffffff] {  4000000} Ram    ram\n"
                           "region overlap\n") +
                          reboot_tail());
}

// The kernel's options match as plain text with their leading blank; the
// loader's at a word start behind any white space ("\t-wait" is one).
TEST(Loader_options, TheTwoMatchersDifferOnTabs) {
  // The offsets to check against: the tab is at 6, "-wait" at 7 and the blank before "-out_buf" at
  // 12.
  const char line[] = "kernel\t-wait -out_buf=5 x -kdx_cmd";
  EXPECT_EQ(find_option(line, "-wait"), line + 7);
  EXPECT_EQ(find_text(line, " -wait"), nullptr);
  // The result points at the blank that is part of the searched text, not at the dash.
  EXPECT_EQ(find_text(line, " -out_buf"), line + 12);
  // The value is the rest of the line and not one word; a caller that wants only the "5" has to
  // cut it with word_length.
  EXPECT_STREQ(text_option_value(line, " -out_buf"), "5 x -kdx_cmd");
  // Nothing behind the name: no value.
  EXPECT_EQ(text_option_value(line, " -kdx_cmd"), nullptr);
  EXPECT_EQ(word_length("ab\tc"), 2u);
  EXPECT_EQ(word_length(""), 0u);
}

// Each "-mem=" occurrence as the reader leaves it: what it read and where it
// stopped, so that the image tool can say what the loader makes of it.
TEST(Loader_options, MemOccurrencesAreReadInOrder) {
  // The offsets count from the start of the line: "at" is the dash of the option and "stop" the
  // first character not read. For "b -mem=1M@0x1000x" that is 16, the trailing x, which does not
  // hinder acceptance. Of the two 1G ranges near the top, the one at 0xffffffffc0000000 ends on
  // the very last byte, and the one starting a byte later would need address 2^64.
  struct Case {
    const char *line;
    Mem_option::Reading reading;
    unsigned long long size, start;
    size_t at, stop;
  } cases[] = {
      {"b -mem=64M@0x40000000", Mem_option::Accepted, 64ull << 20, 0x40000000, 2, 21},
      {"b -mem=1M@0x1000x", Mem_option::Accepted, 1ull << 20, 0x1000, 2, 16},
      {"b -mem=-1@0", Mem_option::Size_unreadable, 0, 0, 2, 9},
      {"b -mem=0@0x1000", Mem_option::Size_zero, 0, 0, 2, 8},
      {"b -mem=64m@0", Mem_option::No_at, 64, 0, 2, 9},
      {"b -mem=1M@-1", Mem_option::Start_unreadable, 1ull << 20, 0, 2, 12},
      // The end of the range lies past the end of the address space.
      {"b -mem=1G@0xffffffffc0000001", Mem_option::Wraps, 1ull << 30, 0xffffffffc0000001, 2, 28},
      {"b -mem=1G@0xffffffffc0000000", Mem_option::Accepted, 1ull << 30, 0xffffffffc0000000, 2, 28},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const Loader_options o = read_loader_options(c.line);
    ASSERT_EQ(o.mem_count, 1u);
    const Mem_option &m = o.mem[0];
    EXPECT_EQ(m.reading, c.reading);
    if (c.reading != Mem_option::Size_unreadable) {
      EXPECT_EQ(m.size, c.size);
    }
    // Only these two readings got as far as a start address; a range that wraps keeps its values
    // so that the message can name them.
    if (c.reading == Mem_option::Accepted || c.reading == Mem_option::Wraps) {
      EXPECT_EQ(m.start, c.start);
    }
    EXPECT_EQ(m.at, c.at);
    EXPECT_EQ(m.stop, c.stop);
  }
  // The middle one is inside a word and takes no slot, so the 3M lands directly behind the 1M.
  const Loader_options two = read_loader_options("b -mem=1M@0 x-mem=2M@0 -mem=3M@0");
  ASSERT_EQ(two.mem_count, 2u);
  EXPECT_EQ(two.mem[0].size, 1ull << 20);
  EXPECT_EQ(two.mem[1].size, 3ull << 20);
  EXPECT_EQ(read_loader_options(nullptr).mem_count, 0u);
}

// Where the numbers of "-maxmem=" and "-modaddr" were read.
TEST(Loader_options, NumberTextsShowWhereReadingStopped) {
  // Both numbers stop early: the limit is decimal and ends at the x (offset 11), and the address
  // takes no size suffix and ends at the M (offset 26).
  const Loader_options o = read_loader_options("b -maxmem=0x40 -modaddr=16M");
  EXPECT_EQ(o.maxmem_text.begin, 10u);
  EXPECT_EQ(o.maxmem_text.end, 11u);
  EXPECT_EQ(o.modaddr_text.begin, 24u);
  EXPECT_EQ(o.modaddr_text.end, 26u);
  // A begin of 0 can mean "no number read", since a number always has its option's name before it
  // and so never starts at offset 0.
  const Loader_options none = read_loader_options("b -modaddr");
  EXPECT_EQ(none.maxmem_text.begin, 0u);
  EXPECT_EQ(none.modaddr_text.begin, 0u);
}

TEST(Loader_options, PhysicalAddressBitsFromPARange) {
  // The index is the low four bits of the register value. The loop also sets bits above them,
  // which must not change the result. The encodings from 8 on are treated like 7.
  const unsigned expected[16] = {32, 36, 40, 42, 44, 48, 52, 56, 56, 56, 56, 56, 56, 56, 56, 56};
  for (uint64_t range = 0; range < 16; ++range)
    EXPECT_EQ(physical_address_bits(0x1120ull << 4 | range), expected[range]) << range;
  EXPECT_EQ(physical_address_end(40), 0xffffffffffull);
  // The result is the last address and not one past it. The full width is a case of its own
  // because shifting a 64-bit value by 64 is undefined.
  EXPECT_EQ(physical_address_end(64), All_ones);
}

// A range the loader could not use would end the boot later (the Region
// assertion for a wrap, a fault on the first access above the processor's
// range): it is refused at its turn, named with the values read.
TEST_F(Options_test, BogusMemRangesStopTheBoot) {
  // The wrap is checked before the processor's range: the first case breaks both rules and is
  // reported as a wrap. At 32 bits, 1M at 0xfff00000 ends on 0xffffffff and is taken; one byte
  // further it ends on 0x100000000 and is refused.
  struct Case {
    const char *line;
    unsigned pa_bits;
    const char *message;  // empty: accepted
  } cases[] = {
      {"b -mem=1G@0xffffffffc0000001", 48,
       "Bogus '-mem=0x40000000@0xffffffffc0000001' parameter: the range runs past the end of the "
       "address space\n"},
      {"b -mem=512M@0x100000000000", 40,
       "Bogus '-mem=0x20000000@0x100000000000' parameter: the range ends above the processor's "
       "40-bit physical address range\n"},
      {"b -mem=512M@0x100000000000", 48, ""},
      {"b -mem=1M@0xfff00000", 32, ""},
      {"b -mem=1M@0xfff00001", 32,
       "Bogus '-mem=0x100000@0xfff00001' parameter: the range ends above the processor's 32-bit "
       "physical address range\n"},
      // Malformed values stay ignored without a word, also when they are large.
      {"b -mem=1G@-1", 32, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    setup_lists(All_ones);
    clear_output();
    // Replaces the keys instead of appending one, so a key that an accepted case left unread does
    // not pile up for the next.
    console.keys.assign({'k'});
    if (*c.message) {
      EXPECT_REBOOT(add_mem(c.line, c.pa_bits));
      EXPECT_EQ(output(), panic_text(c.message));
      EXPECT_TRUE(ram_ranges().empty());
    } else {
      // The result is not checked here because it differs between the silent cases: the two good
      // ranges are added, the malformed "1G@-1" is not.
      add_mem(c.line, c.pa_bits);
      EXPECT_EQ(output(), "");
    }
  }
}

// Ranges stop at the first bogus one: those before it are in the list.
TEST_F(Options_test, RangesBeforeABogusOneAreAdded) {
  // The third range is fine by itself but is never reached, as the panic comes at the second one's
  // turn.
  EXPECT_REBOOT(add_mem("b -mem=1M@0 -mem=1G@0xffffffffc0000001 -mem=1M@0x200000"));
  EXPECT_EQ(ram_ranges(), (std::vector<Range>{{0, 0xfffff}}));
}

// The reader keeps a fixed number of occurrences; one more that the boot
// would use is refused, one more that it ignores changes nothing.
TEST_F(Options_test, MemOccurrencesBeyondTheStorage) {
  std::string line = "bootstrap";
  // Fills the storage exactly, with 4 KB ranges that lie end to end (0, 0x1000, 0x2000 and so on)
  // so that none overlaps another.
  for (unsigned i = 0; i < Loader_options::max_mem_options; ++i)
    line += " -mem=4K@" + std::to_string(uint64_t(i) << 12);
  // One occurrence too many, but its size is zero and it would add nothing, so the boot goes on
  // with the 64 pages, 0x40000 bytes in all.
  EXPECT_TRUE(add_mem((line + " -mem=0@0").c_str()));
  EXPECT_EQ(ram_list.combined_size(), uint64_t(Loader_options::max_mem_options) << 12);
  setup_lists(All_ones);
  clear_output();
  EXPECT_REBOOT(add_mem((line + " -mem=4K@0x10000000").c_str()));
  EXPECT_EQ(output(), panic_text("Bogus '-mem=' parameters: 1 more than the 64 the loader takes\n"));
}

// --- print_ram_list ------------------------------------------------------------

TEST_F(Options_test, PrintRamListWithAndWithoutTotal) {
  // Added out of address order on purpose; the print-out is sorted. The total is rounded down to
  // whole megabytes: 1048576 + 1024 + 4 kB is 1025 MB and 4 kB.
  ram_list.add(Region(0, 0x3fffffff, ".ram", Region::Ram));
  ram_list.add(Region(0x800000000ull, 0x800000fffull, ".ram", Region::Ram));
  ram_list.add(Region(0x40000000, 0x400fffff, ".ram", Region::Ram));
  const std::string lines = "  RAM: 0000000000000000 - 000000003fffffff: 1048576kB\n"
                            "  RAM: 0000000040000000 - 00000000400fffff: 1024kB\n"
                            "  RAM: 0000000800000000 - 0000000800000fff: 4kB\n";
  print_ram_list(true);
  EXPECT_EQ(output(), crlf(lines + "  Total RAM: 1025MB\n"));
  clear_output();
  print_ram_list(false);
  EXPECT_EQ(output(), crlf(lines));
}

TEST_F(Options_test, PrintEmptyRamList) {
  // The total is printed even when there is no region to list.
  print_ram_list(true);
  EXPECT_EQ(output(), crlf("  Total RAM: 0MB\n"));
  clear_output();
  print_ram_list(false);
  EXPECT_EQ(output(), "");
}

// --- Presetting ----------------------------------------------------------------

std::string preset_line(unsigned long long b, unsigned long long e, unsigned v) {
  std::ostringstream os;
  // The width holds for one output only and is given for each address, while hex stays on and
  // applies to the value too. The value is unsigned and not a char type, which the stream would
  // print as a character.
  os << "Presetting memory " << std::hex << std::setw(16) << b << " - " << std::setw(16) << e
     << " to '0x" << v << "'\n";
  return os.str();
}

// A host buffer that stands for RAM: offsets into it are the "addresses" of
// the cases below.
class Preset_test : public Options_test {
protected:
  static constexpr unsigned long long Size = 0x20000;
  // Differs from every value the tests below fill with, so a byte that was left out cannot pass
  // for a filled one.
  static constexpr unsigned char Original = 0x5c;

  void SetUp() override {
    Options_test::SetUp();
    // Rounding up to a page boundary skips at most 0xfff bytes, so with two extra pages the area
    // of Size bytes always fits, with more than a page left behind it.
    buffer.assign(Size + 0x2000, Original);
    base = (reinterpret_cast<uintptr_t>(buffer.data()) + 0xfff) & ~uintptr_t(0xfff);
  }

  // Gives a real host address, since the code under test writes through the numbers it is given;
  // an offset passed without this would hit foreign memory.
  unsigned long long at(unsigned long long offset) const { return base + offset; }
  unsigned char byte(unsigned long long offset) const {
    return *reinterpret_cast<const unsigned char *>(at(offset));
  }
  // Every byte of the area [0, Size) holds v where inside says so, else the original.
  void expect_bytes(std::vector<Range> const &filled, unsigned char v) const {
    // Checks byte by byte with both ends of a range included, and returns at the first wrong byte
    // instead of reporting each one. An empty list of ranges means that nothing may have been
    // written.
    for (unsigned long long o = 0; o < Size; ++o) {
      bool in = false;
      for (Range const &f : filled) in = in || (o >= f.begin && o <= f.end);
      ASSERT_EQ(byte(o), in ? v : Original) << "offset 0x" << std::hex << o;
    }
    // The margins of the buffer are never touched.
    for (const unsigned char *p = buffer.data(); p < reinterpret_cast<const unsigned char *>(base);
         ++p)
      ASSERT_EQ(*p, Original);
  }

  std::vector<unsigned char> buffer;
  // Host address of offset 0. It points into the buffer, so the buffer must not grow after SetUp.
  uintptr_t base = 0;
};

TEST_F(Preset_test, VerboseMemsetFillsTheInclusiveRangeAndReports) {
  // Sixteen bytes, a single byte (begin equal to end is a valid range) and the whole area up to
  // its last byte.
  struct Case {
    Range r;
    unsigned char v;
  } cases[] = {{{0x10, 0x1f}, 0xaa}, {{0x100, 0x100}, 0x00}, {{0, Size - 1}, 0xff}};
  for (auto const &c : cases) {
    // Restores the pattern at the same size, which does not reallocate, so base stays valid.
    buffer.assign(buffer.size(), Original);
    clear_output();
    verbose_memset(at(c.r.begin), at(c.r.end), c.v);
    EXPECT_EQ(output(), crlf(preset_line(at(c.r.begin), at(c.r.end), c.v))) << c.r;
    expect_bytes({c.r}, c.v);
  }
}

// A planned boot notes the presets: the same line, the ranges handed over,
// no byte written.
namespace {
// Lives outside the fixture because the writer is a plain function and has no other way to hand
// its ranges to the test.
std::vector<Range> noted_presets;
void note_preset(unsigned long begin, unsigned long end, q9_uint8_t value) {
  EXPECT_EQ(value, 0x5a);
  noted_presets.push_back({begin, end});
}
}  // namespace

TEST_F(Preset_test, AnInstalledWriterGetsTheRangesInsteadOfMemory) {
  noted_presets.clear();
  set_preset_writer(note_preset);
  verbose_memset(at(0x10), at(0x1f), 0x5a);
  // The writer is a global setting: left installed, it would keep later tests from filling memory.
  // It is taken out before the checks because a failing ASSERT leaves the test at once.
  set_preset_writer(nullptr);
  EXPECT_EQ(output(), crlf(preset_line(at(0x10), at(0x1f), 0x5a)));
  ASSERT_EQ(noted_presets.size(), 1u);
  EXPECT_EQ(noted_presets[0].begin, at(0x10));
  EXPECT_EQ(noted_presets[0].end, at(0x1f));
  expect_bytes({}, 0);
}

TEST_F(Preset_test, VerboseMemsetAssertsOrder) {
  // The order is wrong by just one byte, the smallest range that must be refused.
  EXPECT_REBOOT(verbose_memset(at(0x11), at(0x10), 0xaa));
  // The assertion message holds a source line number; it is replaced by N so that edits to the
  // source do not break the comparison.
  std::string out = without_line_numbers(output(), "src/preset");
  EXPECT_EQ(out, crlf("pkg/bootstrap/server/src/preset:N: void verbose_memset(long "
                      "unsigned int, long unsigned int, q9_uint8_t): Assertion `begin <= end' "
                      "failed.\nAssertion\n") +
                     reboot_tail());
  expect_bytes({}, 0);
}

TEST_F(Preset_test, PresetFillsEveryGapOfTheRegionsList) {
  // All ranges are offsets with inclusive ends. What is filled is the RAM minus the used ranges,
  // cut at the RAM's ends: a used 0x2000 to 0x3fff across two RAM regions takes the tail of one
  // and the head of the other, and used ranges outside RAM change nothing.
  struct Case {
    const char *what;
    std::vector<Range> ram, used, filled;
  } cases[] = {
      {"three gaps",
       {{0, Size - 1}},
       {{0x1000, 0x1fff}, {0x8000, 0xffff}},
       {{0, 0xfff}, {0x2000, 0x7fff}, {0x10000, Size - 1}}},
      {"nothing used", {{0, Size - 1}}, {}, {{0, Size - 1}}},
      {"all used", {{0, Size - 1}}, {{0, Size - 1}}, {}},
      {"used touches both ends", {{0x1000, 0x4fff}}, {{0x1000, 0x1fff}, {0x4000, 0x4fff}},
       {{0x2000, 0x3fff}}},
      {"used straddles the RAM's ends",
       {{0x2000, 0x5fff}},
       {{0x1000, 0x2fff}, {0x5000, 0x6fff}},
       {{0x3000, 0x4fff}}},
      {"used outside RAM",
       {{0x2000, 0x2fff}, {0x6000, 0x6fff}},
       {{0x0, 0x0fff}, {0x4000, 0x4fff}, {0x8000, 0x8fff}},
       {{0x2000, 0x2fff}, {0x6000, 0x6fff}}},
      {"one used range over two RAM regions",
       {{0x1000, 0x2fff}, {0x3000, 0x4fff}},
       {{0x2000, 0x3fff}},
       {{0x1000, 0x1fff}, {0x4000, 0x4fff}}},
      {"adjacent used ranges", {{0, 0x3fff}}, {{0x1000, 0x1fff}, {0x2000, 0x2fff}},
       {{0, 0xfff}, {0x3000, 0x3fff}}},
      {"one free byte at the end of RAM", {{0, Size - 1}}, {{0, Size - 2}}, {{Size - 1, Size - 1}}},
  };
  for (auto const &c : cases) {
    setup_lists(All_ones);
    buffer.assign(buffer.size(), Original);
    clear_output();
    for (Range const &r : c.ram) ram_list.add(Region(at(r.begin), at(r.end), ".ram", Region::Ram));
    for (Range const &u : c.used) regions_list.add(Region(at(u.begin), at(u.end), ".x", Region::Boot));
    preset_free_ram(0xa5);
    std::string expected;
    // One line is expected for each gap, in ascending order, and gaps in two RAM regions are never
    // joined into one.
    for (Range const &f : c.filled) expected += preset_line(at(f.begin), at(f.end), 0xa5);
    EXPECT_EQ(output(), crlf(expected)) << c.what;
    expect_bytes(c.filled, 0xa5);
  }
}

TEST_F(Preset_test, PresetValueIsTheLowByteOfTheOption) {
  struct Case {
    const char *line;
    unsigned char value;
  } cases[] = {
      {"bootstrap -presetmem=0x1aa", 0xaa},
      {"bootstrap -presetmem=", 0x00},
      {"bootstrap -presetmem=255", 0xff},
      {"bootstrap -presetmem=-1", 0xff},
  };
  for (auto const &c : cases) {
    setup_lists(All_ones);
    buffer.assign(buffer.size(), Original);
    clear_output();
    ram_list.add(Region(at(0), at(Size - 1), ".ram", Region::Ram));
    // Leaves just the first page free, so the single expected range is 0 to 0xfff.
    regions_list.add(Region(at(0x1000), at(Size - 1), ".bootstrap", Region::Boot));
    const char *opt = find_option(c.line, "-presetmem=");
    ASSERT_NE(opt, nullptr);
    // The "=" belongs to the option's name, so the number starts right behind it without a
    // separator to skip. The cast keeps the low byte: 0x1aa becomes 0xaa, and "-1", read as all
    // ones, becomes 0xff.
    preset_free_ram(q9_uint8_t(read_number(opt + strlen("-presetmem="), nullptr)));
    EXPECT_EQ(output(), crlf(preset_line(at(0), at(0xfff), c.value))) << c.line;
    expect_bytes({{0, 0xfff}}, c.value);
  }
}

}  // namespace
