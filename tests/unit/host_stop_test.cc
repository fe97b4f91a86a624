// The host library's stop handler, the one way every host program ends a
// run of the loader's code: where it stops (as the fatal path begins, or at
// the reset after the prompt), what the loader printed by then, and the
// message it carries, for each kind of fatal path.
#include <string>

#include "host/null_console.h"
#include "host/stop.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "support/console_test.h"

namespace {

struct Stop_case {
  const char *name;
  host::Stop_at at;
  void (*path)();
  std::string message;  // what Stopped carries
  std::string printed;  // the console by then
};

void PrintTo(const Stop_case &c, std::ostream *os) { *os << c.name; }

void panic_with_number() { panic("\ncould not find free RAM region for %u modules\n", 3u); }
void failed_assertion() { ASSERT(1 + 1 == 3); }
void plain_exit() { loader_exit(1); }
void reset_alone() { machine_reset(); }

class Host_stop_test : public Console_test, public ::testing::WithParamInterface<Stop_case> {};

TEST_P(Host_stop_test, StopsWhereInstalledWithTheFatalMessage) {
  const Stop_case &c = GetParam();
  host::install_stop(c.at);
  std::string message = "(returned)";
  try {
    c.path();
  } catch (const host::Stopped &stop) {
    message = stop.message;
  }
  EXPECT_EQ(message, c.message);
  std::string out = output();
  if (c.printed.size() >= 2 && c.printed.compare(0, 2, "*:") == 0) {
    // The assertion's own line names the source path the build sets.
    EXPECT_NE(out.find(c.printed.substr(2)), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - panic_text("Assertion").size()), panic_text("Assertion"));
  } else {
    EXPECT_EQ(out, c.printed);
  }
}

const std::string ram_message = "could not find free RAM region for 3 modules";

INSTANTIATE_TEST_SUITE_P(
    Paths, Host_stop_test,
    ::testing::Values(
        Stop_case{"PanicAtFatal", host::Stop_at::fatal, panic_with_number, ram_message, ""},
        Stop_case{"PanicAtReset", host::Stop_at::reset, panic_with_number, ram_message,
                  panic_text("\n" + ram_message + "\n")},
        Stop_case{"AssertionAtFatal", host::Stop_at::fatal, failed_assertion,
                  "Assertion '1 + 1 == 3' failed", ""},
        Stop_case{"AssertionAtReset", host::Stop_at::reset, failed_assertion,
                  "Assertion '1 + 1 == 3' failed", "*:Assertion `1 + 1 == 3' failed.\r\n"},
        // No fatal message: the stop at fatal is never reached, the reset ends it.
        Stop_case{"ExitAtFatal", host::Stop_at::fatal, plain_exit, "", reboot_tail()},
        Stop_case{"ExitAtReset", host::Stop_at::reset, plain_exit, "", reboot_tail()},
        Stop_case{"ResetAtReset", host::Stop_at::reset, reset_alone, "", ""}),
    [](const ::testing::TestParamInfo<Stop_case> &info) { return std::string(info.param.name); });

TEST_F(Console_test, EachRunCarriesOnlyItsOwnMessage) {
  // The first run's message is taken by its stop; the second, which has
  // none, must not see it again.
  std::string first, second = "(returned)";
  try {
    panic("first");
  } catch (const host::Stopped &stop) {
    first = stop.message;
  }
  console.keys.push_back('k');
  try {
    loader_exit(1);
  } catch (const host::Stopped &stop) {
    second = stop.message;
  }
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "");
}

TEST_F(Console_test, TheBoardResetRunsBeforeTheStop) {
  static int board_resets;
  board_resets = 0;
  set_reset_hook([] { ++board_resets; });
  EXPECT_REBOOT(machine_reset());
  EXPECT_EQ(board_resets, 1);
}

TEST(Null_console_test, DropsAndCountsTheBytesAndAnswersEveryKey) {
  host::Null_console c;
  EXPECT_EQ(c.write("abc", 3, true), 3);
  EXPECT_EQ(c.write("", 0, false), 0);
  EXPECT_EQ(c.bytes, 3u);
  for (bool wait : {false, true}) EXPECT_EQ(c.read_char(wait), 'k');
  EXPECT_TRUE(c.char_ready());
}

}  // namespace
