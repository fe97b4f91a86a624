// Test fixture for loader code on the host that needs no platform: the
// loader's console goes to a recording device, printf reaches console_write
// as on the board, and the reset at the end of every fatal path unwinds
// back into the test (the host library's stop handler).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "host/stop.h"
#include "pkg/bootstrap/server/src/serial_device.h"
#include "pkg/bootstrap/server/src/support.h"

// Thrown at the reset: the end of every fatal path; its message is the
// path's fatal message.
using Rebooted = host::Stopped;

// A console device that records what is written and hands out queued keys.
class Recording_console : public Serial_device {
public:
  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool) override {
    if (keys.empty()) {
      // No key will ever come: a test that waits here would hang.
      if (++empty_reads > 1000000) throw std::runtime_error("test waits for a key that never comes");
      return -1;
    }
    int c = keys.front();
    keys.pop_front();
    return c;
  }
  bool char_ready() override { return !keys.empty(); }
  int write(const char *bytes, unsigned long count, bool) override {
    out.append(bytes, count);
    write_calls += count ? 1 : 0;
    return int(count);
  }
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }

  std::string out;
  std::deque<int> keys;
  unsigned long write_calls = 0;
  unsigned long empty_reads = 0;
};

// Base fixture: console captured, the reset unwinding, one key queued for
// the reboot prompt, both region lists of the boot empty.
class Console_test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Everything the loader printed so far, with its CR/LF expansion, after
  // flushing the C library's buffer.
  std::string output();
  void clear_output();

  Recording_console console;
};

// Runs a statement that must end in the reboot prompt; fails when it returns.
#define EXPECT_REBOOT(stmt)                                                   \
  do {                                                                        \
    bool rebooted_ = false;                                                   \
    try {                                                                     \
      stmt;                                                                   \
    } catch (const Rebooted &) {                                              \
      rebooted_ = true;                                                       \
    }                                                                         \
    EXPECT_TRUE(rebooted_) << "expected a reboot from: " #stmt;              \
  } while (0)

// Text as the console shows it: a carriage return before every line feed.
std::string crlf(const std::string &s);

// The console text of a panic with the given message, up to the reboot.
std::string panic_text(const std::string &message);

// The exact tail that every fatal path prints after its message.
inline const char *reboot_tail() { return "\r\n\e[1mKey press reboots...\e[m\r\nRebooting.\r\n\r\n"; }
