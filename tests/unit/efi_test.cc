// The firmware layer against a fake system table: start-up, the ACPI root
// pointer lookup, and the firmware console's key and output rules.
#include <gtest/gtest.h>

#include "fakes/fake_efi_lib.h"
#include "fakes/fake_reset.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_console.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/support.h"

namespace {

const EFI_GUID acpi_20 = ACPI_20_TABLE_GUID;
const EFI_GUID acpi_10 = ACPI_TABLE_GUID;
const EFI_GUID smbios = SMBIOS_TABLE_GUID;

// The contents don't matter, only the addresses do: each array stands for one table, so comparing
// pointers shows which entry efi_init picked. smbios_entry also serves as the stale pointer that a
// lookup has to overwrite.
char acpi_20_rsdp[36];
char acpi_10_rsdp[20];
char smbios_entry[32];

const std::u16string greeting = u"EFI Q9::Bootstrap\n\r";
const std::u16string no_rsdp = u"No RSDP found in EFI system table\n\r";

class Efi_test : public ::testing::Test {
protected:
  void SetUp() override {
    // efi_console and efi_state are globals that outlive a test. A key left pending by one test
    // would be the first character the next one reads.
    efi_console.pending_key = 0;
    efi_state = Efi_state{};
  }
  void TearDown() override {
    // fw dies with the fixture, so the console, claims and reset hooks that efi_init installed
    // must go before a later test can call through them.
    set_console_device(nullptr);
    reset_firmware_regions();  // efi_init protected the test's stack
    set_memory_claims(nullptr);
    set_firmware_reset(nullptr);
  }

  // Configuration tables and memory have to be added to fw before this call, since efi_init does
  // its lookups while it runs. Keys may be queued afterwards.
  void init() { efi_init(efi_state, image_handle, &fw.system_table); }

  Fake_firmware fw;
  EFI_HANDLE image_handle = reinterpret_cast<EFI_HANDLE>(0x5000);
};

TEST_F(Efi_test, InitKeepsHandleAndTableInitialisesLibraryGreetsAndInstallsConsole) {
  fw.add_config_table(acpi_20, acpi_20_rsdp);
  init();
  EXPECT_EQ(efi_state.image_handle, image_handle);
  EXPECT_EQ(efi_state.system_table, &fw.system_table);
  EXPECT_EQ(fw.initialize_calls, 1u);
  EXPECT_EQ(fw.initialized_handle, image_handle);
  EXPECT_EQ(fw.initialized_table, &fw.system_table);
  ASSERT_FALSE(fw.prints.empty());
  EXPECT_EQ(fw.prints[0], greeting);
  EXPECT_EQ(get_console_device(), &efi_console);
  // Print goes to the firmware directly, not through the console device.
  EXPECT_TRUE(fw.output_strings.empty());
}

TEST_F(Efi_test, InitInstallsTheFirmwaresClaimsAndReset) {
  fw.add_memory(EfiConventionalMemory, 0x40000000, 16);
  init();
  claim_memory(0x40001000, 0x40001fff, Claim_use::Data);
  ASSERT_EQ(fw.allocate_calls.size(), 1u);
  EXPECT_EQ(fw.allocate_calls[0].address, 0x40001000u);
  // Drops whatever was logged earlier, so that index 0 is the first event of firmware_reset()
  // itself.
  reset_events.clear();
  firmware_reset();
  ASSERT_FALSE(reset_events.empty());
  EXPECT_EQ(reset_events[0], "ResetSystem 0");
}

TEST_F(Efi_test, InitFindsTheFirmwaresDeviceTree) {
  const EFI_GUID dtb = EFI_DTB_TABLE_GUID;
  static char tree[64];
  efi_state.device_tree = smbios_entry;  // stale value: must be replaced either way
  // With no tables at all the stale pointer has to become null. The second init then finds the
  // tree behind an unrelated SMBIOS entry.
  init();
  EXPECT_EQ(efi_state.device_tree, nullptr);
  fw.add_config_table(smbios, smbios_entry);
  fw.add_config_table(dtb, tree);
  init();
  EXPECT_EQ(efi_state.device_tree, tree);
}

struct Acpi_case {
  const char *name;
  std::vector<std::pair<EFI_GUID, void *>> tables;  // in configuration-table order
  void *expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Acpi_case &c, std::ostream *os) { *os << c.name; }

class Efi_acpi_test : public Efi_test, public ::testing::WithParamInterface<Acpi_case> {};

TEST_P(Efi_acpi_test, FindsTheRootPointer) {
  for (auto &t : GetParam().tables) fw.add_config_table(t.first, t.second);
  efi_state.rsdp = smbios_entry;  // stale value: must be replaced either way
  init();
  EXPECT_EQ(efi_state.rsdp, GetParam().expected);
  // The whole list is compared, so a successful lookup must print nothing beyond the greeting, and
  // a failed one exactly one more line.
  std::vector<std::u16string> prints = {greeting};
  if (!GetParam().expected) prints.push_back(no_rsdp);
  EXPECT_EQ(fw.prints, prints);
}

// The first two cases differ only in table order, which proves that ACPI 2.0 wins by its GUID and
// not by its position. The 1.0 pointer is used only when no 2.0 entry exists.
INSTANTIATE_TEST_SUITE_P(
    Tables, Efi_acpi_test,
    ::testing::Values(
        Acpi_case{"Both", {{acpi_10, acpi_10_rsdp}, {acpi_20, acpi_20_rsdp}}, acpi_20_rsdp},
        Acpi_case{"BothNewFirst", {{acpi_20, acpi_20_rsdp}, {acpi_10, acpi_10_rsdp}}, acpi_20_rsdp},
        Acpi_case{"OnlyAcpi20", {{smbios, smbios_entry}, {acpi_20, acpi_20_rsdp}}, acpi_20_rsdp},
        Acpi_case{"OnlyAcpi10", {{smbios, smbios_entry}, {acpi_10, acpi_10_rsdp}}, acpi_10_rsdp},
        Acpi_case{"OtherTablesOnly", {{smbios, smbios_entry}}, nullptr},
        Acpi_case{"Empty", {}, nullptr}),
    [](const ::testing::TestParamInfo<Acpi_case> &info) { return std::string(info.param.name); });

TEST_F(Efi_test, ScanCodeOnlyKeyIsConsumedAndNeverReturned) {
  init();
  fw.queue_key(0, 0x01);  // cursor up: no character
  EXPECT_FALSE(efi_console.char_ready());
  EXPECT_TRUE(fw.keys.empty());
  EXPECT_EQ(efi_console.pending_key, 0);
  EXPECT_EQ(efi_console.read_char(false), -1);
}

TEST_F(Efi_test, ScanCodeOnlyKeysAreSkippedUpToTheNextCharacter) {
  init();
  // One char_ready() call reads past both scan-only keys and stops at 'x', which it parks in
  // pending_key. read_char() then hands it over and clears the field.
  fw.queue_key(0, 0x01);
  fw.queue_key(0, 0x02);
  fw.queue_key(u'x');
  EXPECT_TRUE(efi_console.char_ready());
  EXPECT_EQ(efi_console.pending_key, u'x');
  EXPECT_EQ(efi_console.read_char(false), 'x');
  EXPECT_EQ(efi_console.pending_key, 0);
  EXPECT_EQ(efi_console.read_char(false), -1);
}

TEST_F(Efi_test, PendingKeyIsKeptUntilRead) {
  init();
  fw.queue_key(u'a');
  fw.queue_key(u'b');
  EXPECT_TRUE(efi_console.char_ready());
  EXPECT_TRUE(efi_console.char_ready());
  // The second char_ready() is answered from pending_key. Another firmware read would have
  // replaced 'a' with 'b' and lost a key.
  EXPECT_EQ(fw.read_key_calls, 1u);
  EXPECT_EQ(efi_console.read_char(false), 'a');
  EXPECT_EQ(efi_console.read_char(false), 'b');
}

TEST_F(Efi_test, BlockingReadWaitsThroughErrors) {
  init();
  fw.queue_no_key();
  fw.queue_no_key();
  fw.queue_key(0, 0x17);  // escape: scan code only
  fw.queue_key(u'\r');
  EXPECT_EQ(efi_console.read_char(true), '\r');
  // Two empty answers, the escape key and the carriage return make four reads; only the last one
  // ends the wait.
  EXPECT_EQ(fw.read_key_calls, 4u);
}

TEST_F(Efi_test, NonBlockingReadWithoutKeyAsksOnce) {
  init();
  EXPECT_EQ(efi_console.read_char(false), -1);
  EXPECT_EQ(fw.read_key_calls, 1u);
}

TEST_F(Efi_test, ConsoleGetcharReadsFirmwareKeys) {
  init();
  fw.queue_no_key();
  fw.queue_key(u'q');
  EXPECT_EQ(console_getchar(), 'q');
}

TEST_F(Efi_test, LineFeedReachesFirmwareAsCarriageReturnThenLineFeedInSeparateCalls) {
  init();
  // The result counts the caller's bytes, 3, although four characters go out because of the added
  // carriage return.
  EXPECT_EQ(console_write(1, "a\nb", 3), 3);
  EXPECT_EQ(fw.output_strings, (std::vector<std::u16string>{u"a", u"\r", u"\n", u"b"}));
}

TEST_F(Efi_test, EachByteIsOneUcs2CharacterOfTheSameNumber) {
  init();
  // Where char is signed, the last three values are negative. They must be widened as unsigned
  // bytes, or '\x80' would come out as 0xff80 instead of 0x0080.
  const char bytes[] = {'\x7f', '\x80', '\xe9', '\xff'};
  EXPECT_EQ(efi_console.write(bytes, sizeof bytes, true), 4);
  EXPECT_EQ(fw.output_strings,
            (std::vector<std::u16string>{u"\u007f", u"\u0080", u"\u00e9", u"\u00ff"}));
}

TEST_F(Efi_test, OutputErrorsAreIgnored) {
  init();
  fw.output_status = EFI_DEVICE_ERROR;
  // Each character is still tried after the one before it failed, and the full count is returned,
  // so callers never see a short write.
  EXPECT_EQ(efi_console.write("xyz", 3, false), 3);
  EXPECT_EQ(fw.output_strings.size(), 3u);
}

}  // namespace
