// Translating the kernel command line into the kernel options record: flags,
// numbers, the kdx command text and the warning about moved serial options.
// The record sits at an odd address: every field is reached byte by byte.
#include <gmock/gmock.h>
#include <string.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/kernel_cmdline.h"
#include "support/elf_builder.h"
#include "support/loader_test.h"

namespace {

// Runs parse_kernel_options over a 192-byte record inside a fixture buffer and compares the whole
// record, as a hex dump, with an expected copy. The table-driven tests share one order of steps:
// reset() rebuilds the template, bytes() copies it, the changes a case should cause are patched
// into the copy at the offsets below, and then the command line is parsed. The copy must be taken
// before the parse, or it would already contain the result under test.
constexpr size_t Flags = 8, Kmemsize = 12, Kdx_cmd = 52, Tbuf_entries = 180, Out_buf = 184;
constexpr unsigned char Fill = 0x5c;

const char Moved_warning[] =
    "WARNING: Command line options -comport, -comspeed and -comirq\n"
    "         have been moved to bootstrap and are shared between\n"
    "         Tarvek and bootstrap now. Please remove them from\n"
    "         your Tarvek command line, they do not have an effect\n"
    "         there.\n";

// 16 bytes per line with the offset, so that a mismatch shows the field.
std::string dump(std::vector<unsigned char> const &b) {
  std::string r;
  char buf[32];
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 16 == 0) {
      // The newline goes in front of every row but the first, so the dump neither begins nor ends
      // with an empty line.
      snprintf(buf, sizeof buf, "%s%3zu:", i ? "\n" : "", i);
      r += buf;
    }
    snprintf(buf, sizeof buf, " %02x", b[i]);
    r += buf;
  }
  return r;
}

class Kernel_cmdline_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    reset();
  }

  // A kernel's template: magic, version, node, zero fields; kdx_cmd filled
  // with a marker byte so that the terminating NUL shows.
  void reset() {
    // Clears the bytes around the record as well; the test for kept fields relies on buffer[0] and
    // buffer[193] being zero.
    memset(buffer, 0, sizeof buffer);
    memcpy(raw(), "CK9Q", 4);
    le_write32(raw() + 4, 4);
    // The 128 bytes run from offset 52 up to 180, where Tbuf_entries begins, so text written too
    // far would show up in that field.
    memset(raw() + Kdx_cmd, Fill, 128);
    le_write32(raw() + 188, 3);
  }

  // Shifted by one byte, the record covers buffer[1] to buffer[192], which leaves one spare byte
  // in front of it and seven behind.
  unsigned char *raw() { return buffer + 1; }
  Kernel_options *record() { return reinterpret_cast<Kernel_options *>(raw()); }
  uint32_t word(size_t offset) { return le_read32(raw() + offset); }

  void parse(const char *cmdline) { parse_kernel_options(cmdline, record()); }

  // The record's 192 bytes; tests compare all of them, so no field changes unnoticed.
  std::vector<unsigned char> bytes() { return std::vector<unsigned char>(raw(), raw() + 192); }

  unsigned char buffer[200];
};

// An option counts where a blank and its text occur together, whatever follows the text. Bits add
// up: -serial_esc, -nokdx and -nohlt give 0x2 | 0x20 | 0x80 = 0xa2.
TEST_F(Kernel_cmdline_test, FlagOptionsSetTheirBitBehindABlank) {
  struct Case {
    const char *cmdline;
    uint32_t flags;
  } cases[] = {
      {"kernel -wait", 0x1},
      {"kernel -serial_esc", 0x2},
      {"kernel -noserial", 0x4},
      {"kernel -noscreen", 0x8},
      {"kernel -esc", 0x10},
      {"kernel -nokdx", 0x20},
      {"kernel -nohlt", 0x80},
      {"kernel -apic", 0x100},
      {"kernel -loadcnt", 0x200},
      {"kernel -watchdog", 0x400},
      {"kernel -irq0", 0x2000},
      {"kernel -nosfn", 0x8000},
      {"kernel -kdx_never_stop", 0x10000},
      {"kernel -serial_esc -nokdx -nohlt", 0xa2},
      {"-nokdx kernel", 0},            // the first word is never an option
      {"kernel -escape", 0x10},        // plain text: a longer word counts
      {"kernel -waitless", 0x1},
      {"kernel x-nokdx", 0},
      {"-esc kernel", 0},
      {"kernel x-esc", 0},
      {"kernel\t-nokdx", 0},          // behind a blank only, not behind a tab
      {"kernel\t-nokdx -nohlt", 0x80},
      {"kernel", 0},
      {"", 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    reset();
    std::vector<unsigned char> expected = bytes();
    le_write32(&expected[Flags], c.flags);
    parse(c.cmdline);
    EXPECT_EQ(dump(bytes()), dump(expected));
  }
  // No case clears the output, so this one check behind the loop covers all of them.
  EXPECT_EQ(output(), "");
}

// The number's base follows its prefix: 010 is octal 8, 0x10000 is 65536. Text without digits
// gives 0 but still sets the flag, and a value too wide for the field keeps its low 32 bits. With
// "-out_bufs=5 -out_buf=7" the first match is followed by an "s", and the valid option behind it
// is not tried.
TEST_F(Kernel_cmdline_test, NumberOptionsNeedABlankOrEqualsBehindTheirFirstOccurrence) {
  struct Case {
    const char *cmdline;
    uint32_t flags;
    size_t field;
    uint32_t value;
  } cases[] = {
      {"kernel -kmemsize=0x10000", 0x20000, Kmemsize, 65536},
      {"kernel -kmemsize 010", 0x20000, Kmemsize, 8},
      {"kernel -kmemsize=abc", 0x20000, Kmemsize, 0},
      {"kernel -kmemsize=  42x", 0x20000, Kmemsize, 42},
      {"kernel -kmemsize=0X1f", 0x20000, Kmemsize, 31},
      {"kernel -kmemsize=0x123456789", 0x20000, Kmemsize, 0x23456789},
      {"kernel -tbuf_entries=1000", 0x40000, Tbuf_entries, 1000},
      {"kernel -out_buf=-1", 0x80000, Out_buf, 0xffffffff},
      {"kernel -out_bufs=5", 0, Out_buf, 0},
      {"kernel -out_bufs=5 -out_buf=7", 0, Out_buf, 0},
      {"kernel -kmemsize", 0, Kmemsize, 0},
      {"-kmemsize=5", 0, Kmemsize, 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    reset();
    std::vector<unsigned char> expected = bytes();
    le_write32(&expected[Flags], c.flags);
    // In the rejected cases this writes 0 over a template zero, so the expected record stays the
    // untouched template.
    le_write32(&expected[c.field], c.value);
    parse(c.cmdline);
    EXPECT_EQ(dump(bytes()), dump(expected));
  }
}

TEST_F(Kernel_cmdline_test, KdxCmdTakesOneWordOfAtMost127Characters) {
  const std::string long_word(200, 'q');
  struct Case {
    std::string cmdline;
    bool set;
    std::string text;
  } cases[] = {
      {"kernel -kdx_cmd=abc def", true, "abc"},
      {"kernel -kdx_cmd abc", true, "abc"},
      {"kernel -kdx_cmd=", true, ""},
      {"kernel -kdx_cmd=" + long_word, true, long_word.substr(0, 127)},
      {"kernel -kdx_cmd=" + long_word.substr(0, 127) + " x", true, long_word.substr(0, 127)},
      {"kernel -kdx_cmdx=abc", false, ""},
      {"kernel -kdx_cmd", false, ""},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.cmdline.substr(0, 30));
    reset();
    std::vector<unsigned char> expected = bytes();
    if (c.set) {
      le_write32(&expected[Flags], 0x800000);
      // Copies the text with its NUL only. The marker bytes behind it must survive, and a
      // 127-character word plus NUL fills the field exactly.
      memcpy(&expected[Kdx_cmd], c.text.c_str(), c.text.size() + 1);
    }
    parse(c.cmdline.c_str());
    EXPECT_EQ(dump(bytes()), dump(expected));
  }
}

TEST_F(Kernel_cmdline_test, MovedSerialOptionsWarnOnceAndChangeNothing) {
  struct Case {
    const char *cmdline;
    bool warns;
  } cases[] = {
      {"kernel -comport 1 -comspeed 9600 -comirq 4", true},
      {"kernel -comspeed=9600", true},
      {"-comirq=4", true},  // here even as the first word
      {"kernel -com", false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    reset();
    std::vector<unsigned char> expected = bytes();
    clear_output();
    parse(c.cmdline);
    EXPECT_EQ(dump(bytes()), dump(expected));
    // The warning has to appear once even when all three options are given, and it goes out with
    // carriage returns, hence crlf().
    EXPECT_EQ(output(), c.warns ? crlf(Moved_warning) : "");
  }
}

// New flags are ORed into those present: 0x40100002 becomes 0x40180003. Kmemsize and Tbuf_entries
// are not on the command line and keep 77 and 88.
TEST_F(Kernel_cmdline_test, FlagsAndFieldsAlreadyInTheRecordAreKept) {
  le_write32(raw() + Flags, 0x40100002);
  le_write32(raw() + Kmemsize, 77);
  le_write32(raw() + Tbuf_entries, 88);
  std::vector<unsigned char> expected = bytes();
  le_write32(&expected[Flags], 0x40100002 | 0x1 | 0x80000);
  le_write32(&expected[Out_buf], 5);
  parse("kernel -wait -out_buf=5");
  EXPECT_EQ(dump(bytes()), dump(expected));
  // The bytes directly in front of and behind the record catch a write outside its 192 bytes,
  // which the dump cannot show.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[193], 0);
}

TEST_F(Kernel_cmdline_test, NoCommandLineChangesNothing) {
  std::vector<unsigned char> expected = bytes();
  parse(nullptr);
  EXPECT_EQ(dump(bytes()), dump(expected));
}

}  // namespace
