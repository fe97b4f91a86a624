// Console output and input, panic, assertions and the reboot prompt, as the
// console device sees them.
#include <errno.h>
#include <stdlib.h>

#include "pkg/bootstrap/server/src/line_buffer.h"
#include "support/loader_test.h"

namespace {

class Support_test : public Loader_test {};

// One row of the table: bytes go in through fd, on_device is what the console must have received.
struct Write_case {
  const char *name;
  int fd;
  std::string bytes;
  std::string on_device;
};

// GoogleTest finds this by its name and shows the row's name in reports instead of dumping the
// struct.
void PrintTo(const Write_case &c, std::ostream *os) { *os << c.name; }

class Console_write_test : public Support_test, public ::testing::WithParamInterface<Write_case> {};

// The return value counts the caller's bytes, not the carriage returns added: "a\nb" returns 3
// although the device gets 4 bytes in 4 calls.
TEST_P(Console_write_test, PutsCarriageReturnBeforeEachLineFeed) {
  const Write_case &c = GetParam();
  EXPECT_EQ(console_write(c.fd, c.bytes.data(), c.bytes.size()), long(c.bytes.size()));
  EXPECT_EQ(console.out, c.on_device);
  // One byte per device call.
  EXPECT_EQ(console.write_calls, c.on_device.size());
}

// A carriage return already present is not recognised, so "\r\n" becomes "\r\r\n". The NUL row
// passes its length explicitly, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Console_write_test,
    ::testing::Values(Write_case{"StdoutLineFeed", 1, "a\nb", "a\r\nb"},
                      Write_case{"StderrLineFeed", 2, "a\nb", "a\r\nb"},
                      Write_case{"TwoLineFeeds", 1, "\n\n", "\r\n\r\n"},
                      Write_case{"CarriageReturnKept", 1, "\r\n", "\r\r\n"},
                      Write_case{"NoLineFeed", 1, "plain", "plain"},
                      Write_case{"Empty", 2, "", ""},
                      Write_case{"NulByte", 1, std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<Write_case> &info) { return std::string(info.param.name); });

// Clearing errno in each round keeps an EBADF left by the previous descriptor from satisfying the
// check.
TEST_F(Support_test, OtherDescriptorsAreRefusedWithEbadf) {
  for (int fd : {0, 3, -1, 100}) {
    SCOPED_TRACE(fd);
    errno = 0;
    EXPECT_EQ(console_write(fd, "x\n", 2), -1);
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_EQ(console.out, "");
}

// Descriptors 0 and 3 succeed here although they are refused with a device attached: the missing
// device decides the result before the descriptor does.
TEST_F(Support_test, WithoutDeviceOutputIsDroppedButCounted) {
  set_console_device(nullptr);
  for (int fd : {1, 2, 0, 3}) {
    SCOPED_TRACE(fd);
    errno = 0;
    EXPECT_EQ(console_write(fd, "x\ny", 3), 3);
    EXPECT_EQ(errno, 0);
  }
  EXPECT_EQ(console.out, "");
}

TEST_F(Support_test, PrintfReachesTheDeviceWithLineEnds) {
  printf("%s %d\n", "value", 42);
  EXPECT_EQ(output(), "value 42\r\n");
}

// Reads console.out directly after each step, so the moment of the hand-over is tested and not
// just the final text.
TEST_F(Support_test, LineBufferHandsOverAtEachLineFeed) {
  Line_buffer buffer(1);
  for (char c : std::string("ab")) buffer.put(c);
  EXPECT_EQ(console.out, "");
  buffer.put('\n');
  EXPECT_EQ(console.out, "ab\r\n");
  buffer.put('c');
  buffer.put('\n');
  EXPECT_EQ(console.out, "ab\r\nc\r\n");
}

// The buffer hands over on the put that fills it, not on the one after: capacity - 1 characters
// leave the device empty and the next one sends them all. The 'y' then starts a new line that only
// flush() brings out.
TEST_F(Support_test, LineBufferHandsOverWhenFull) {
  Line_buffer buffer(2);
  std::string full(Line_buffer::capacity, 'x');
  for (size_t i = 0; i + 1 < full.size(); ++i) buffer.put(full[i]);
  EXPECT_EQ(console.out, "");
  buffer.put('x');
  EXPECT_EQ(console.out, full);
  buffer.put('y');
  EXPECT_EQ(console.out, full);
  buffer.flush();
  EXPECT_EQ(console.out, full + "y");
}

// The two write calls are the carriage return and the line feed, so neither the flush before them
// nor the one after reached the device.
TEST_F(Support_test, LineBufferFlushOfNothingWritesNothing) {
  Line_buffer buffer(1);
  buffer.flush();
  buffer.put('\n');
  buffer.flush();
  EXPECT_EQ(console.out, "\r\n");
  EXPECT_EQ(console.write_calls, 2u);
}

// A device that answers "nothing yet" a few times before each key.
class Slow_keys : public Recording_console {
public:
  // The count runs on across keys: reads 1 and 2 return -1 and read 3 delivers, then 4 and 5
  // return -1 and read 6 delivers. A refused read leaves the queue alone, so no key is lost.
  int read_char(bool blocking) override {
    ++reads;
    if (reads % 3) return -1;
    return Recording_console::read_char(blocking);
  }
  int reads = 0;
};

// Passes only if console_getchar takes -1 from a device as "try again" and does not return it.
TEST_F(Support_test, GetcharPollsUntilAKeyArrives) {
  Slow_keys slow;
  slow.keys = {'y', 'z'};
  set_console_device(&slow);
  EXPECT_EQ(console_getchar(), 'y');
  EXPECT_EQ(slow.reads, 3);
  EXPECT_EQ(console_getchar(), 'z');
}

// With no device, -1 is the final answer; polling on as for a slow device would hang the test.
TEST_F(Support_test, GetcharWithoutDeviceReturnsAtOnce) {
  set_console_device(nullptr);
  EXPECT_EQ(console_getchar(), -1);
}

// Records how much output the device had when the reboot prompt first asked
// for a key: the prompt must be out before the wait.
class Prompt_watch : public Recording_console {
public:
  // npos stands for "not asked yet", so later reads do not overwrite the first size.
  int read_char(bool blocking) override {
    if (out_at_first_read == std::string::npos) out_at_first_read = out.size();
    return Recording_console::read_char(blocking);
  }
  size_t out_at_first_read = std::string::npos;
};

// Only the length of this text is used, to place the first read; the bytes themselves are compared
// through reboot_tail().
const std::string prompt = "\r\n\e[1mKey press reboots...\e[m\r\n";

// The format has no line feed, so the one after the message comes from panic itself.
TEST_F(Support_test, PanicPrintsMessageOneLineFeedThenPromptWaitsAndReboots) {
  Prompt_watch dev;
  dev.keys = {'k'};
  set_console_device(&dev);
  EXPECT_REBOOT(panic("Out of %s at %#x", "memory", 0x1000));
  // dev.out is read directly below, so text still held by stdio has to be pushed out first.
  fflush(stdout);
  const std::string message = "Out of memory at 0x1000\r\n";
  EXPECT_EQ(dev.out, message + reboot_tail());
  // The message is 25 bytes and the prompt 31, so the first read must find exactly 56 bytes on the
  // device.
  EXPECT_EQ(dev.out_at_first_read, message.size() + prompt.size());
  EXPECT_TRUE(dev.keys.empty()) << "the key was not read";
}

// panic adds its line feed even when the format ends in one, which gives two in a row.
TEST_F(Support_test, PanicWithLineFeedInFormatLeavesAnEmptyLine) {
  EXPECT_REBOOT(panic("done\n"));
  EXPECT_EQ(output(), std::string("done\r\n\r\n") + reboot_tail());
}

// The second line, "Assertion", is the message of the panic that follows the report.
TEST_F(Support_test, AssertFailPrintsTheAssertionLineThenPanics) {
  EXPECT_REBOOT(assert_fail("size > 0", "pkg/bootstrap/server/src/region", 100,
                            "static Region Region::start_size(long long unsigned int, long "
                            "unsigned int, const char*, Type, short int, bool)"));
  EXPECT_EQ(output(),
            std::string("pkg/bootstrap/server/src/region:100: static Region "
                        "Region::start_size(long long unsigned int, long unsigned int, const "
                        "char*, Type, short int, bool): Assertion `size > 0' failed.\r\n"
                        "Assertion\r\n") +
                reboot_tail());
}

// A null function name is allowed and must not reach a %s conversion.
TEST_F(Support_test, AssertFailWithoutFunctionPrintsPlaceholder) {
  EXPECT_REBOOT(assert_fail("x", "f", 7, nullptr));
  EXPECT_EQ(output(), std::string("f:7: ?function?: Assertion `x' failed.\r\nAssertion\r\n") +
                          reboot_tail());
}

// The expected text in the next test spells out this signature in GCC's style, so a change of
// name, parameter types or namespace must be made there too.
int checked_half(int value, unsigned long divisor) {
  ASSERT(divisor != 0);
  return value / int(divisor);
}

// The report is checked in three pieces, path, line number and rest, so that edits to this file
// that move checked_half do not break the test. The path is expected without its .cc extension.
TEST_F(Support_test, AssertMacroNamesSourcePathLineFunctionAndExpression) {
  EXPECT_EQ(checked_half(8, 2), 4);
  EXPECT_EQ(output(), "");
  // The reboot unwinds out of ASSERT, so the division by zero after it is not reached.
  EXPECT_REBOOT(checked_half(8, 0));
  std::string expected_start = "tests/unit/support_test:";
  std::string expected_rest =
      ": int {anonymous}::checked_half(int, long unsigned int): Assertion `divisor != 0' "
      "failed.\r\nAssertion\r\n" + std::string(reboot_tail());
  std::string out = output();
  ASSERT_EQ(out.compare(0, expected_start.size(), expected_start), 0) << out;
  size_t colon = out.find(':', expected_start.size());
  // Stops the test here, because the substr calls below compute their lengths from colon.
  ASSERT_NE(colon, std::string::npos);
  EXPECT_GT(std::stoi(out.substr(expected_start.size(), colon - expected_start.size())), 0);
  EXPECT_EQ(out.substr(colon), expected_rest);
}

// The one key the fixture queued must still be there: without a console nobody could press a key,
// so the prompt's wait is skipped.
TEST_F(Support_test, WithoutConsolePanicIsSilentAndResetsAtOnce) {
  set_console_device(nullptr);
  EXPECT_REBOOT(panic("lost %d", 1));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(console.keys.size(), 1u) << "a key was waited for without a console";
}

}  // namespace
