// Leaving the firmware: the hand-over record's bytes, and the exit sequence
// against a firmware whose map key goes stale (once, up to the bound, for
// ever), that refuses for another reason, or whose map outgrows the record.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_exit.h"
#include "pkg/bootstrap/server/src/include/firmware_handover_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "support/loader_test.h"

namespace {

constexpr size_t record_size = 9 * 4096;

class Efi_exit_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    fw.add_memory(EfiConventionalMemory, 0x40000000, 0x100);
    fw.add_memory(EfiBootServicesData, 0x40100000, 0x10);
    fw.add_memory(EfiRuntimeServicesCode, 0x40110000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    efi_write_handover(record.data(), {&fw.system_table, fw.image_handle, handover::Psci_hvc,
                                       record_size});
  }

  Efi_exit_result leave(unsigned attempts = Efi_exit_attempts) {
    return efi_exit_boot_services(&fw.boot_services, fw.image_handle, record.data(), attempts);
  }
  uint64_t u64(size_t off) const { return le_read64(record.data() + off); }
  uint32_t u32(size_t off) const { return le_read32(record.data() + off); }
  // The calls that are not the console's.
  std::vector<std::string> service_calls() const {
    std::vector<std::string> v;
    for (std::string const &c : fw.calls)
      if (c != "OutputString") v.push_back(c);
    return v;
  }

  Fake_firmware fw;
  std::vector<unsigned char> record = std::vector<unsigned char>(record_size, 0xcc);
};

TEST_F(Efi_exit_test, TheRecordsFixedFieldsAreWrittenAndTheRestZeroed) {
  EXPECT_EQ(u32(handover::off_magic), handover::magic);
  EXPECT_EQ(memcmp(record.data(), "Q9UF", 4), 0);
  EXPECT_EQ(u32(handover::off_version), handover::version);
  EXPECT_EQ(u32(handover::off_flags), 0u) << "nothing left yet";
  EXPECT_EQ(u32(handover::off_psci), uint32_t(handover::Psci_hvc));
  EXPECT_EQ(u64(handover::off_system_table), reinterpret_cast<uintptr_t>(&fw.system_table));
  EXPECT_EQ(u64(handover::off_image_handle), reinterpret_cast<uintptr_t>(fw.image_handle));
  EXPECT_EQ(u64(handover::off_map_key), 0u);
  EXPECT_EQ(u64(handover::off_map_size), 0u);
  EXPECT_EQ(u32(handover::off_map_room), record_size - handover::header_size);
  for (size_t i = handover::header_size; i < record_size; ++i)
    ASSERT_EQ(record[i], 0) << "byte " << i;
  EXPECT_TRUE(fw.calls.empty()) << "written without the firmware";
}

TEST_F(Efi_exit_test, TheMapIsReadIntoTheRecordThenTheExitTakesItsKey) {
  fw.descriptor_size = 56;  // wider than the structure, as a newer firmware's
  Efi_exit_result r = leave();
  EXPECT_TRUE(r.left);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(service_calls(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  EXPECT_EQ(fw.exit_keys, (std::vector<UINTN>{0x1234}));
  EXPECT_EQ(u32(handover::off_flags), handover::F_boot_services_left | handover::F_map_final);
  EXPECT_EQ(u64(handover::off_map_key), 0x1234u);
  EXPECT_EQ(u64(handover::off_map_size), 3u * 56);
  EXPECT_EQ(u64(handover::off_desc_size), 56u);
  EXPECT_EQ(u32(handover::off_desc_version), uint32_t(EFI_MEMORY_DESCRIPTOR_VERSION));
  for (unsigned i = 0; i < 3; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, record.data() + handover::off_map + i * 56, sizeof d);
    EXPECT_EQ(d.Type, fw.memory_map[i].Type) << i;
    EXPECT_EQ(d.PhysicalStart, fw.memory_map[i].PhysicalStart) << i;
    EXPECT_EQ(d.NumberOfPages, fw.memory_map[i].NumberOfPages) << i;
    EXPECT_EQ(d.Attribute, fw.memory_map[i].Attribute) << i;
  }
  EXPECT_EQ(fw.calls_after_exit, 0u);
  EXPECT_EQ(u32(handover::off_magic), handover::magic) << "the fixed fields stay";
}

TEST_F(Efi_exit_test, AStaleKeyIsReadAgainUpToTheBoundAndNothingElseIsCalledBetween) {
  struct Case {
    unsigned key_changes;
    bool left;
    unsigned attempts;
  };
  const Case cases[] = {
      {1, true, 2},                                       // refused once, then taken
      {Efi_exit_attempts - 1, true, Efi_exit_attempts},   // the last attempt takes it
      {Efi_exit_attempts, false, Efi_exit_attempts},      // one change too many
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.key_changes);
    Fake_firmware fresh;
    fresh.memory_map = fw.memory_map;
    fresh.key_changes = c.key_changes;
    efi_write_handover(record.data(), {&fresh.system_table, fresh.image_handle, handover::Psci_smc,
                                       record_size});
    clear_output();
    Efi_exit_result r =
        efi_exit_boot_services(&fresh.boot_services, fresh.image_handle, record.data());
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.attempts, c.attempts);
    std::vector<std::string> expected;
    std::vector<UINTN> keys;
    for (unsigned i = 0; i < c.attempts; ++i) {
      expected.insert(expected.end(), {"GetMemoryMap", "ExitBootServices"});
      keys.push_back(0x1234 + i);  // each reading hands over the key of its map
    }
    EXPECT_EQ(fresh.calls, expected) << "only the map between the calls: no console";
    EXPECT_EQ(fresh.exit_keys, keys);
    EXPECT_EQ(output(), "") << "nothing printed";
    if (c.left) {
      EXPECT_EQ(u64(handover::off_map_key), 0x1234u + c.attempts - 1) << "the key that was taken";
    } else {
      EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(u32(handover::off_flags), 0u) << "the firmware is still there";
      EXPECT_FALSE(fresh.boot_services_left);
    }
  }
}

TEST_F(Efi_exit_test, AKeyThatNeverMatchesEndsAfterTheBoundOrAnyGivenCount) {
  fw.key_never_matches = true;
  for (unsigned attempts : {1u, 2u, Efi_exit_attempts}) {
    SCOPED_TRACE(attempts);
    fw.exit_keys.clear();
    Efi_exit_result r = leave(attempts);
    EXPECT_FALSE(r.left);
    EXPECT_EQ(r.attempts, attempts);
    EXPECT_EQ(fw.exit_keys.size(), attempts);
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
  }
}

TEST_F(Efi_exit_test, ARefusalForAnotherReasonIsNotRetried) {
  fw.exit_status = EFI_UNSUPPORTED;
  Efi_exit_result r = leave();
  EXPECT_FALSE(r.left);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(service_calls(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
}

TEST_F(Efi_exit_test, AMapLargerThanTheRecordIsNotHandedOverAndTheFirmwareStays) {
  // The room holds (record_size - 64) / 48 descriptors: one more does not fit.
  const unsigned fits = (record_size - handover::header_size) / 48;
  for (unsigned count : {fits, fits + 1}) {
    SCOPED_TRACE(count);
    Fake_firmware big;
    for (unsigned i = 0; i < count; ++i) big.add_memory(EfiConventionalMemory, 0x40000000 + i * 4096ull, 1);
    Efi_exit_result r = efi_exit_boot_services(&big.boot_services, big.image_handle, record.data());
    EXPECT_EQ(r.left, count == fits);
    if (count == fits) {
      EXPECT_EQ(u64(handover::off_map_size), count * 48u);
      continue;
    }
    EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.attempts, 0u) << "no exit without the map handed over";
    EXPECT_EQ(big.calls, (std::vector<std::string>{"GetMemoryMap"}));
    EXPECT_EQ(u64(handover::off_map_size), 0u);
  }
}

TEST_F(Efi_exit_test, TheCurrentMapForAKernelThatKeepsTheBootServices) {
  EXPECT_TRUE(efi_record_current_map(&fw.boot_services, record.data()));
  EXPECT_EQ(service_calls(), (std::vector<std::string>{"GetMemoryMap"}));
  EXPECT_EQ(u32(handover::off_flags), 0u);
  EXPECT_EQ(u64(handover::off_map_size), 3u * 48);
  EXPECT_EQ(u64(handover::off_map_key), 0x1234u);
  fw.memory_map_status = EFI_DEVICE_ERROR;
  EXPECT_FALSE(efi_record_current_map(&fw.boot_services, record.data()));
  EXPECT_EQ(u64(handover::off_map_size), 0u) << "no map rather than a stale one";
}

}  // namespace
