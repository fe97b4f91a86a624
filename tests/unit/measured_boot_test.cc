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
#include "pkg/bootstrap/server/src/loader_options.h"
#include "pkg/bootstrap/server/src/measured_boot.h"
#include "support/loader_test.h"

namespace {

using boot_image::Mod_kernel;
using boot_image::Mod_pager0;
using boot_image::Mod_plain;
using boot_image::Mod_roottask;

struct Event {
  unsigned pcr;
  std::string data;
  std::string description;
  bool operator==(Event const &o) const {
    return pcr == o.pcr && data == o.data && description == o.description;
  }
};

std::ostream &operator<<(std::ostream &os, Event const &e) {
  return os << "{PCR " << e.pcr << ", \"" << e.data << "\", \"" << e.description << "\"}";
}

// A TPM that keeps every event; refuse_at: the event it refuses (its index).
class Recording_tpm : public Measurer {
public:
  bool extend(unsigned pcr, const void *data, unsigned long size,
              const char *description) override {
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
  explicit Block(std::vector<Module> const &mods) : modules(mods) {
    for (Module const &m : modules) {
      q9util_q9mod_entry e = {};
      e.flags = m.type;
      e.start = reinterpret_cast<uint64_t>(m.bytes.data());
      e.end = e.start + m.bytes.size();
      e.cmdline = reinterpret_cast<uint64_t>(m.cmdline);
      entries.push_back(e);
    }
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
  Block block({{Mod_plain, "D", line.c_str()}});
  Recording_tpm tpm;
  measure_boot(tpm, nullptr, &block.info, 1);
  ASSERT_EQ(tpm.events.size(), 3u);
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
};
Fake_tcg2 *fake_tcg2;
unsigned locate_calls;
bool offer_tcg2;

EFI_STATUS EFIAPI hash_log_extend_event(tcg2::Protocol *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                        UINT64 size, tcg2::Event *event) {
  EXPECT_EQ(self, &fake_tcg2->protocol);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(event);
  fake_tcg2->calls.push_back({flags, data, size, {bytes, bytes + event->Size}});
  return fake_tcg2->answer;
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
    Efi_tcg2 t;
    EXPECT_EQ(t.locate(&fw.boot_services), offered);
    EXPECT_EQ(t.locate(&fw.boot_services), offered);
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
  ASSERT_TRUE(t.locate(&fw.boot_services));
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
  ASSERT_TRUE(t.locate(&fw.boot_services));
  const EFI_STATUS answers[] = {EFI_DEVICE_ERROR, EFI_VOLUME_FULL, EFI_SUCCESS};
  for (EFI_STATUS answer : answers) {
    tcg2.answer = answer;
    EXPECT_EQ(t.extend(8, "", 0, "x"), answer == EFI_SUCCESS);
    EXPECT_EQ(t.status(), answer);
  }
}

}  // namespace
