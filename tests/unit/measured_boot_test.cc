// Measured boot: the list of events the loader measures (which bytes, into
// which PCR, with which description, in which order), the stop at a
// refused event, which options and boards measure at all, and the
// firmware side: EFI_TCG2_PROTOCOL looked up once and each event handed to
// HashLogExtendEvent in the packed layout the protocol defines.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_tcg2.h"
#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/loader_options.h"
#include "pkg/bootstrap/server/src/measured_boot.h"
#include "support/loader_test.h"

namespace {

using boot_image::Mod_kernel;
using boot_image::Mod_pager0;
using boot_image::Mod_plain;
using boot_image::Mod_roottask;

// Compares what the loader would measure, and what then reaches the firmware, with lists and bytes
// written out by hand. For the list, a Block lays modules out in memory, measure_boot walks it and
// a Recording_tpm keeps the resulting events. For the firmware, SetUp puts plain functions into a
// protocol table that Efi_tcg2 finds through locate; they reach the running test's state through
// the global fake_tcg2. The log tests add a raw record: hand_over_log has to fill it before
// append_final_events can continue behind that log.
struct Event {
  unsigned pcr;
  std::string data;
  std::string description;
  bool operator==(Event const &o) const {
    return pcr == o.pcr && data == o.data && description == o.description;
  }
};

// GoogleTest finds this operator by argument-dependent lookup and prints both event lists with it
// when a comparison fails, so it has to stay in the namespace of Event.
std::ostream &operator<<(std::ostream &os, Event const &e) {
  return os << "{PCR " << e.pcr << ", \"" << e.data << "\", \"" << e.description << "\"}";
}

// A TPM that keeps every event; refuse_at: the event it refuses (its index).
class Recording_tpm : public Measurer {
public:
  bool extend(unsigned pcr, const void *data, unsigned long size,
              const char *description) override {
    // The number of events kept is the index of the one at hand: with refuse_at 1 the first is
    // stored and the second refused. A refused event isn't stored, so the count stays and a
    // further try would be refused as well.
    if (events.size() == refuse_at) return false;
    events.push_back({pcr, std::string(static_cast<const char *>(data), size), description});
    return true;
  }
  uint64_t status() const override { return EFI_DEVICE_ERROR; }
  std::vector<Event> events;
  size_t refuse_at = ~size_t(0);
};

struct Module {
  uint64_t type;
  std::string bytes;
  const char *cmdline;  // null: none
};

// A module information block over the modules, in their order.
struct Block {
  // The entries hold bare addresses, so these are taken from the member copy: callers may pass
  // temporaries, and a short string can keep its bytes inside the string object. A copied Block
  // would still point into the first one. Command lines aren't copied, so the caller's text has to
  // outlive the Block.
  explicit Block(std::vector<Module> const &mods) : modules(mods) {
    for (Module const &m : modules) {
      q9util_q9mod_entry e = {};
      e.flags = m.type;
      e.start = reinterpret_cast<uint64_t>(m.bytes.data());
      e.end = e.start + m.bytes.size();
      e.cmdline = reinterpret_cast<uint64_t>(m.cmdline);
      entries.push_back(e);
    }
    // The table's address is taken after the loop because push_back may move the entries.
    info.mods_table = reinterpret_cast<uint64_t>(entries.data());
    info.mods_count = uint32_t(entries.size());
  }
  std::vector<Module> modules;
  std::vector<q9util_q9mod_entry> entries;
  q9util_q9mod_info info = {};
};

constexpr unsigned L = measure::pcr_command_lines, I = measure::pcr_images;

const std::string long_name(120, 'n');

struct List_case {
  const char *name;
  const char *loader_cmdline;
  std::vector<Module> modules;
  unsigned image_modules;  // the block's entries that come from the image
  std::vector<Event> want;
};

class Measure_list_test : public Loader_test {};

TEST_F(Measure_list_test, EventsInTheirOrder) {
  // The loader's own command line comes first, then two events per image module: its bytes into I,
  // its command line into L. A description names the module by the first word of its command line,
  // while the data is the whole line. A module without a command line still gives the second
  // event, with empty data, so three modules make 1 + 2 * 3 = 7 events.
  const List_case cases[] = {
      {"standard set, internal module behind",
       "bootstrap -modaddr 0x50000000",
       {{Mod_kernel, "KERNEL-BYTES", "kernel.elf -serial_esc"},
        {Mod_pager0, "PAGER", "root-pager.elf"},
        {Mod_roottask, "TASK", "root-task.elf"},
        {Mod_plain, "FIRMWARE-TREE", "devicetree"}},
       3,
       {{L, "bootstrap -modaddr 0x50000000", "loader options"},
        {I, "KERNEL-BYTES", "kernel kernel.elf"},
        {L, "kernel.elf -serial_esc", "command line of kernel kernel.elf"},
        {I, "PAGER", "root pager root-pager.elf"},
        {L, "root-pager.elf", "command line of root pager root-pager.elf"},
        {I, "TASK", "root task root-task.elf"},
        {L, "root-task.elf", "command line of root task root-task.elf"}}},
      {"a module without command line, an empty module",
       "",
       {{Mod_plain, "DATA", nullptr}, {Mod_plain, "", "empty.bin"}},
       2,
       {{L, "", "loader options"},
        {I, "DATA", "module"},
        {L, "", "command line of module"},
        {I, "", "module empty.bin"},
        {L, "empty.bin", "command line of module empty.bin"}}},
      {"no module from the image", "bootstrap", {{Mod_plain, "TREE", "devicetree"}}, 0,
       {{L, "bootstrap", "loader options"}}},
      {"more image modules claimed than the block holds", "x", {{Mod_kernel, "K", "k"}}, 2,
       {{L, "x", "loader options"}, {I, "K", "kernel k"}, {L, "k", "command line of kernel k"}}},
  };
  for (List_case const &c : cases) {
    SCOPED_TRACE(c.name);
    Block block(c.modules);
    Recording_tpm tpm;
    // Entries behind the given count, such as the devicetree, aren't measured, and a count larger
    // than the block holds stops at the block's end: 2 claimed over one entry gives the events of
    // one module.
    Measure_summary s = measure_boot(tpm, c.loader_cmdline, &block.info, c.image_modules);
    EXPECT_EQ(tpm.events, c.want);
    EXPECT_EQ(s.events, c.want.size());
    uint32_t pcrs = 0;
    for (Event const &e : c.want) pcrs |= 1u << e.pcr;
    EXPECT_EQ(s.pcrs, pcrs);
  }
}

// Descriptions stop at the room the firmware's event has: 95 characters.
TEST_F(Measure_list_test, LongNamesAreCutToTheRoom) {
  std::string line = long_name + " arg";
  // After the 7 characters of the prefix "module " 88 of the name's 120 fit, and after the 23 of
  // "command line of module " 72 do.
  Block block({{Mod_plain, "D", line.c_str()}});
  Recording_tpm tpm;
  measure_boot(tpm, nullptr, &block.info, 1);
  ASSERT_EQ(tpm.events.size(), 3u);
  // A null loader command line is measured as empty data rather than left out.
  EXPECT_EQ(tpm.events[0], (Event{L, "", "loader options"}));
  EXPECT_EQ(tpm.events[1].description, ("module " + long_name).substr(0, measure::description_room - 1));
  EXPECT_EQ(tpm.events[2].description,
            ("command line of module " + long_name).substr(0, measure::description_room - 1));
  EXPECT_EQ(tpm.events[2].data, line);
}

// The first refused event stops the boot, naming it; nothing after it is tried.
TEST_F(Measure_list_test, ARefusedEventStopsTheBoot) {
  const struct {
    size_t refuse_at;
    const char *message;
  } cases[] = {
      {0, "fatal: measuring loader options into PCR 8 failed (status 8000000000000007)"},
      {1, "fatal: measuring kernel kernel.elf into PCR 9 failed (status 8000000000000007)"},
      {2, "fatal: measuring command line of kernel kernel.elf into PCR 8 failed (status "
          "8000000000000007)"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.message);
    clear_output();
    console.keys.push_back('k');  // one for each reboot prompt
    Block block({{Mod_kernel, "K", "kernel.elf"}});
    Recording_tpm tpm;
    tpm.refuse_at = c.refuse_at;
    EXPECT_REBOOT(measure_boot(tpm, "bootstrap", &block.info, 1));
    EXPECT_EQ(tpm.events.size(), c.refuse_at);
    EXPECT_NE(output().find(c.message), std::string::npos) << output();
  }
}

// A PCR whose bit is clear in pcrs isn't mentioned, and a single event still reads "1 events". The
// whole output is compared, with the line ends converted by crlf.
TEST_F(Measure_list_test, SummaryNamesEveryPcr) {
  const struct {
    Measure_summary summary;
    const char *line;
  } cases[] = {
      {{7, 1u << L | 1u << I},
       "  Measured 7 events into the TPM: PCR 8 (command lines), PCR 9 (modules)\n"},
      {{1, 1u << L}, "  Measured 1 events into the TPM: PCR 8 (command lines)\n"},
  };
  for (auto const &c : cases) {
    clear_output();
    print_measure_summary(c.summary);
    EXPECT_EQ(output(), crlf(c.line));
  }
}

// The choice takes two steps: the option flags become a request, in which -nomeasure wins when
// both are given, and the request is then settled with the board's default. That default matters
// for by_default alone; asked and off give the same answer on both boards.
TEST(Measuring_choice, OptionsAndBoardDefault) {
  const struct {
    const char *line;
    Measuring request;
    bool on_generic, on_zynqmp;
  } cases[] = {
      {"bootstrap", Measuring::by_default, true, false},
      {"bootstrap -measure", Measuring::asked, true, true},
      {"bootstrap -nomeasure", Measuring::off, false, false},
      {"bootstrap -measure -nomeasure", Measuring::off, false, false},
      {"bootstrap\t-nomeasure", Measuring::off, false, false},
      {"bootstrap x-measure", Measuring::by_default, true, false},  // not at a word start
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.line);
    Loader_options o = read_loader_options(c.line);
    Measuring r = measuring_request(o.measure, o.nomeasure);
    EXPECT_EQ(r, c.request);
    EXPECT_EQ(measuring_wanted(r, true), c.on_generic);
    EXPECT_EQ(measuring_wanted(r, false), c.on_zynqmp);
  }
}

// The firmware side, against a protocol that records its calls.
struct Extend_call {
  UINT64 flags;
  EFI_PHYSICAL_ADDRESS data;
  UINT64 size;
  std::vector<unsigned char> event;  // the whole EFI_TCG2_EVENT, Size bytes
};

struct Fake_tcg2 {
  tcg2::Protocol protocol = {};
  std::vector<Extend_call> calls;
  EFI_STATUS answer = EFI_SUCCESS;
  // GetEventLog's answers.
  std::vector<unsigned char> log;
  size_t last_entry = 0;  // offset of the last event in log
  BOOLEAN truncated = 0;
  EFI_STATUS log_status = EFI_SUCCESS;
  UINT32 log_format = 0;
  unsigned log_calls = 0;
};
// The firmware calls carry no pointer to the fixture, so they use this one. SetUp points it at the
// fixture's member, and it's stale from the end of that test until the next SetUp.
Fake_tcg2 *fake_tcg2;
unsigned locate_calls;
bool offer_tcg2;

EFI_STATUS EFIAPI hash_log_extend_event(tcg2::Protocol *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                        UINT64 size, tcg2::Event *event) {
  EXPECT_EQ(self, &fake_tcg2->protocol);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(event);
  // Size counts the event from its own first byte, header included. The bytes are copied during
  // the call, as the buffer belongs to the caller and may not outlast it.
  fake_tcg2->calls.push_back({flags, data, size, {bytes, bytes + event->Size}});
  return fake_tcg2->answer;
}

// Reports where the last event starts, not where the log ends, so the caller has to parse that
// event to find the end. The outputs are filled in whatever log_status says.
EFI_STATUS EFIAPI get_event_log(tcg2::Protocol *, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                 EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
  ++fake_tcg2->log_calls;
  fake_tcg2->log_format = format;
  *location = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(fake_tcg2->log.data());
  *last = *location + fake_tcg2->last_entry;
  *truncated = fake_tcg2->truncated;
  return fake_tcg2->log_status;
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *guid, VOID *registration, VOID **interface) {
  ++locate_calls;
  EFI_GUID tcg2_guid = Q9_EFI_TCG2_PROTOCOL_GUID;
  EXPECT_EQ(registration, nullptr);
  if (!offer_tcg2 || memcmp(guid, &tcg2_guid, sizeof tcg2_guid) != 0) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *interface = &fake_tcg2->protocol;
  return EFI_SUCCESS;
}

class Efi_tcg2_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    fake_tcg2 = &tcg2;
    tcg2.protocol.HashLogExtendEvent = hash_log_extend_event;
    tcg2.protocol.GetEventLog = get_event_log;
    fw.boot_services.LocateProtocol = locate_protocol;
    locate_calls = 0;
    offer_tcg2 = true;
  }
  Fake_firmware fw;
  Fake_tcg2 tcg2;
};

uint32_t u32(std::vector<unsigned char> const &b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}

TEST_F(Efi_tcg2_test, LookedUpOnceOfferedOrNot) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    offer_tcg2 = offered;
    locate_calls = 0;
    // A new object per round, since the outcome of the lookup is kept in it; the second locate
    // must answer from that, also when the protocol wasn't found.
    Efi_tcg2 t;
    EXPECT_EQ(t.locate(&fw.system_table), offered);
    EXPECT_EQ(t.locate(&fw.system_table), offered);
    EXPECT_EQ(locate_calls, 1u);
    EXPECT_EQ(t.protocol(), offered ? &tcg2.protocol : nullptr);
  }
}

TEST_F(Efi_tcg2_test, EachEventInTheProtocolsLayout) {
  const std::string cut(measure::description_room - 1, 'd');
  const struct {
    unsigned pcr;
    std::string description;
    std::string logged;  // the event's data
  } cases[] = {
      {8, "loader options", "loader options"},
      {9, "", ""},
      {15, cut, cut},
      {9, cut + "more", cut},  // one beyond the room: cut
  };
  Efi_tcg2 t;
  ASSERT_TRUE(t.locate(&fw.system_table));
  const char data[] = "the measured bytes";
  for (auto const &c : cases) {
    SCOPED_TRACE(c.description);
    tcg2.calls.clear();
    EXPECT_TRUE(t.extend(c.pcr, data, sizeof data - 1, c.description.c_str()));
    ASSERT_EQ(tcg2.calls.size(), 1u);
    Extend_call const &call = tcg2.calls[0];
    EXPECT_EQ(call.flags, 0u);  // not a PE image: the data is hashed as it is
    EXPECT_EQ(call.data, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data));
    EXPECT_EQ(call.size, sizeof data - 1);
    std::vector<unsigned char> const &e = call.event;
    // The header takes 4 + 4 + 2 + 4 + 4 = 18 bytes, and the description follows without a
    // terminating zero: "loader options" gives 32, an empty one 18. HeaderSize leaves out the Size
    // field and so stays 14.
    ASSERT_EQ(e.size(), 18 + c.logged.size());
    EXPECT_EQ(u32(e, 0), 18 + c.logged.size());  // Size
    EXPECT_EQ(u32(e, 4), 14u);                   // HeaderSize
    EXPECT_EQ(e[8] | e[9] << 8, 1);              // HeaderVersion
    EXPECT_EQ(u32(e, 10), c.pcr);                // PCRIndex
    EXPECT_EQ(u32(e, 14), measure::ev_ipl);      // EventType
    EXPECT_EQ(std::string(e.begin() + 18, e.end()), c.logged);
  }
}

TEST_F(Efi_tcg2_test, ARefusalIsReportedWithItsStatus) {
  Efi_tcg2 t;
  ASSERT_TRUE(t.locate(&fw.system_table));
  // Success comes last to show that status follows the latest call and an earlier failure doesn't
  // stick.
  const EFI_STATUS answers[] = {EFI_DEVICE_ERROR, EFI_VOLUME_FULL, EFI_SUCCESS};
  for (EFI_STATUS answer : answers) {
    tcg2.answer = answer;
    EXPECT_EQ(t.extend(8, "", 0, "x"), answer == EFI_SUCCESS);
    EXPECT_EQ(t.status(), answer);
  }
}

// Events in the log's two layouts: the first (SHA-1) and crypto-agile ones
// with one SHA-256 digest.
std::vector<unsigned char> first_event(size_t data) {
  // PCR index, event type, a 20-byte SHA-1 digest and the data size make 4 + 4 + 20 + 4 = 32
  // bytes, which puts the size at offset 28. The filler serves as digest and data.
  std::vector<unsigned char> e(32 + data, 0xee);
  le_write32(e.data(), 0);
  le_write32(e.data() + 4, 3);
  le_write32(e.data() + 28, uint32_t(data));
  return e;
}
std::vector<unsigned char> agile_event(unsigned pcr, size_t data, unsigned char fill) {
  // Three 32-bit fields (PCR, type, number of digests), the 16-bit algorithm, the 32-byte digest
  // and the data size make 50 bytes before the data, with the size at 12 + 2 + 32 = 46. Different
  // fill values let a comparison tell events apart.
  std::vector<unsigned char> e(12 + 2 + 32 + 4 + data, fill);
  le_write32(e.data(), pcr);
  le_write32(e.data() + 4, measure::ev_ipl);
  le_write32(e.data() + 8, 1);
  le_write16(e.data() + 12, measure::alg_sha256);
  le_write32(e.data() + 46, uint32_t(data));
  return e;
}
void append(std::vector<unsigned char> &to, std::vector<unsigned char> const &e) {
  to.insert(to.end(), e.begin(), e.end());
}

class Efi_tcg2_log_test : public Efi_tcg2_test {
protected:
  // A record as the loader reserves it: header, room bytes, and a guard behind.
  void reserve(size_t room) {
    // Room and guard start as 0xcc and the header as zeros, so a field the loader doesn't write
    // reads as 0 and a changed byte behind the room shows.
    record.assign(tpm_log::header_size + room + 64, 0xcc);
    memset(record.data(), 0, tpm_log::header_size);
    le_write64(record.data() + tpm_log::off_room, room);
  }
  void offer_final_table(std::vector<std::vector<unsigned char>> const &events) {
    // The firmware's table stays where it is as it grows.
    final_table.reserve(4096);
    // Two 64-bit fields head the table, the second being the number of events. The address
    // registered below must hold while a test appends; the three events used here bring the table
    // to 182 bytes, well within the reserve.
    final_table.assign(16, 0);
    le_write64(final_table.data() + 8, events.size());
    for (auto const &e : events) append(final_table, e);
    EFI_GUID guid = Q9_EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
    fw.add_config_table(guid, final_table.data());
  }
  uint64_t field64(size_t off) const { return le_read64(record.data() + off); }
  uint32_t field32(size_t off) const { return le_read32(record.data() + off); }
  std::vector<unsigned char> logged() const {
    return {record.begin() + tpm_log::off_log,
            record.begin() + tpm_log::off_log + long(field64(tpm_log::off_size))};
  }
  std::vector<unsigned char> record, final_table;
};

TEST_F(Efi_tcg2_log_test, TheLogCopiedAsFarAsItFits) {
  // The events are 72, 60 and 57 bytes, 189 in all, and an event is copied whole or not at all:
  // with 188 bytes of room the first two go in, 132 bytes, and with 71 nothing does, though F_log
  // is still set next to F_cut.
  std::vector<unsigned char> e0 = first_event(40), e1 = agile_event(8, 10, 1), e2 = agile_event(9, 7, 2);
  const size_t whole = e0.size() + e1.size() + e2.size();
  const struct {
    const char *name;
    size_t room;
    bool only_first;  // the log holds the first event alone
    BOOLEAN truncated;
    size_t want_size;
    uint32_t want_flags;
  } cases[] = {
      {"room to spare", 4096, false, 0, whole, tpm_log::F_log},
      {"room exactly the log", whole, false, 0, whole, tpm_log::F_log},
      {"one byte short: the last event left out", whole - 1, false, 0, e0.size() + e1.size(),
       tpm_log::F_log | tpm_log::F_cut},
      {"the first event alone", 4096, true, 0, e0.size(), tpm_log::F_log},
      {"the firmware's log truncated", 4096, false, 1, whole,
       tpm_log::F_log | tpm_log::F_truncated},
      {"no room for the first event", e0.size() - 1, false, 0, 0, tpm_log::F_log | tpm_log::F_cut},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    tcg2.log.clear();
    append(tcg2.log, e0);
    if (!c.only_first) {
      append(tcg2.log, e1);
      append(tcg2.log, e2);
    }
    tcg2.log.resize(tcg2.log.size() + 100, 0x77);  // the firmware's free log space
    // Offset 132 is where e2 starts. With one event it's 0, and the last event then has the first
    // event's layout, so its length has to be read by that.
    tcg2.last_entry = c.only_first ? 0 : e0.size() + e1.size();
    tcg2.truncated = c.truncated;
    reserve(c.room);
    Efi_tcg2 t;
    ASSERT_TRUE(t.locate(&fw.system_table));
    t.hand_over_log(record.data());
    EXPECT_EQ(tcg2.log_format, 2u);
    EXPECT_EQ(field64(tpm_log::off_size), c.want_size);
    EXPECT_EQ(field32(tpm_log::off_flags), c.want_flags);
    EXPECT_EQ(logged(), std::vector<unsigned char>(tcg2.log.begin(), tcg2.log.begin() + long(c.want_size)));
    EXPECT_EQ(record[tpm_log::off_log + c.room], 0xcc);  // nothing behind the room
  }
}

TEST_F(Efi_tcg2_log_test, ARefusedLogLeavesTheRecordEmpty) {
  // The log itself is handed out even though the call fails, so the error status alone has to keep
  // it from being copied.
  append(tcg2.log, first_event(8));
  tcg2.log_status = EFI_INVALID_PARAMETER;
  reserve(4096);
  Efi_tcg2 t;
  ASSERT_TRUE(t.locate(&fw.system_table));
  t.hand_over_log(record.data());
  EXPECT_EQ(field32(tpm_log::off_flags), 0u);
  EXPECT_EQ(field64(tpm_log::off_size), 0u);
  t.append_final_events();  // without a log there is nothing to append to
  EXPECT_EQ(field32(tpm_log::off_flags), 0u);
}

// The final table's events beyond those it held when the log was taken
// are appended after the exit, while they fit.
TEST_F(Efi_tcg2_log_test, FinalEventsBeyondTheNotedCountAppended) {
  std::vector<unsigned char> e0 = first_event(16);
  // With e0 at 48 bytes and f1, f2, f3 at 54, 59 and 53, "room for one more" is 107: f2 fits
  // exactly and f3 doesn't. "Room for none" is 101, which leaves 53 bytes, one short for f1 but
  // just enough for f3. Still nothing is appended: the first event that doesn't fit ends the
  // appending, so the log has no gap in its order.
  std::vector<unsigned char> f1 = agile_event(5, 4, 0x51), f2 = agile_event(5, 9, 0x52),
                             f3 = agile_event(5, 3, 0x53);
  const struct {
    const char *name;
    size_t noted;     // events the table holds when the log is taken
    size_t room;
    std::vector<std::vector<unsigned char>> want;  // appended
    bool cut;
  } cases[] = {
      {"none noted", 0, 4096, {f1, f2, f3}, false},
      {"one noted", 1, 4096, {f2, f3}, false},
      {"all noted", 3, 4096, {}, false},
      {"room for one more", 1, e0.size() + f2.size(), {f2}, true},
      {"room for none", 0, e0.size() + f1.size() - 1, {}, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    fw.config.clear();
    std::vector<std::vector<unsigned char>> all = {f1, f2, f3};
    offer_final_table({all.begin(), all.begin() + long(c.noted)});
    tcg2.log = e0;
    tcg2.last_entry = 0;
    reserve(c.room);
    Efi_tcg2 t;
    ASSERT_TRUE(t.locate(&fw.system_table));
    t.hand_over_log(record.data());
    EXPECT_EQ(field32(tpm_log::off_final_noted), c.noted);
    // The exit logs the rest.
    le_write64(final_table.data() + 8, 3);
    for (size_t i = c.noted; i < 3; ++i) append(final_table, all[i]);
    size_t calls_before = fw.calls.size();
    t.append_final_events();
    EXPECT_EQ(fw.calls.size(), calls_before);  // no firmware call after the exit
    std::vector<unsigned char> want = e0;
    for (auto const &e : c.want) append(want, e);
    EXPECT_EQ(logged(), want);
    EXPECT_EQ(field32(tpm_log::off_final_appended), c.want.size());
    // F_final is expected in every case, also where nothing was appended; F_cut joins it when an
    // event was left out for lack of room.
    EXPECT_EQ(field32(tpm_log::off_flags),
              uint32_t(tpm_log::F_log | tpm_log::F_final) | (c.cut ? uint32_t(tpm_log::F_cut) : 0u));
    EXPECT_EQ(record[tpm_log::off_log + c.room], 0xcc);
  }
}

}  // namespace
