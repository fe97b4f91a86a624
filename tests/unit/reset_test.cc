// The reboot that reboots: the board's two reset writes in their order, a
// bounded wait, the firmware's ResetSystem, then PSCI SYSTEM_RESET through
// the conduit that the exception level and the firmware's tables decide.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_cpu.h"
#include "fakes/fake_efi_lib.h"
#include "fakes/fake_reset.h"
#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/psci.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_reset.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/plat-zynqmp/platform_zynqmp.h"

namespace {

using Bytes = std::vector<unsigned char>;

void be32_at(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void be32_push(Bytes &b, uint32_t v) {
  b.resize(b.size() + 4);
  be32_at(b, b.size() - 4, v);
}
void push_padded(Bytes &b, const void *data, size_t n) {
  auto p = static_cast<const unsigned char *>(data);
  b.insert(b.end(), p, p + n);
  while (b.size() % 4) b.push_back(0);
}

// A flattened device tree: the root with the given child nodes, each with
// one property (name, value including its NUL).
struct Fdt_node {
  std::string name;
  std::string property;
  std::string value;
};

Bytes fdt_blob(std::vector<Fdt_node> const &nodes) {
  Bytes strings, structure;
  auto begin = [&](const std::string &name) {
    be32_push(structure, fdt::begin_node);
    push_padded(structure, name.c_str(), name.size() + 1);
  };
  begin("");
  for (Fdt_node const &n : nodes) {
    begin(n.name);
    be32_push(structure, fdt::prop);
    be32_push(structure, uint32_t(n.value.size()));
    be32_push(structure, uint32_t(strings.size()));
    push_padded(structure, n.value.data(), n.value.size());
    strings.insert(strings.end(), n.property.begin(), n.property.end());
    strings.push_back(0);
    be32_push(structure, fdt::end_node);
  }
  be32_push(structure, fdt::end_node);
  be32_push(structure, fdt::end);
  Bytes blob(fdt::header_size);
  be32_at(blob, fdt::off_magic, fdt::magic);
  be32_at(blob, fdt::off_struct, fdt::header_size);
  be32_at(blob, fdt::off_size_struct, uint32_t(structure.size()));
  blob.insert(blob.end(), structure.begin(), structure.end());
  be32_at(blob, fdt::off_strings, uint32_t(blob.size()));
  be32_at(blob, fdt::off_size_strings, uint32_t(strings.size()));
  blob.insert(blob.end(), strings.begin(), strings.end());
  be32_at(blob, fdt::off_totalsize, uint32_t(blob.size()));
  return blob;
}

const std::string hvc("hvc", 4), smc("smc", 4);

// ACPI tables in host memory: a revision 2 root pointer, its XSDT with one
// other table and the FADT carrying the Arm boot flags.
struct Acpi {
  explicit Acpi(uint16_t arm_boot_flags) {
    memcpy(fadt, acpi::fadt_signature, 4);
    le_write32(fadt + acpi::table_off_length, sizeof fadt);
    le_write16(fadt + acpi::fadt_off_arm_boot_arch, arm_boot_flags);
    memcpy(other, "APIC", 4);
    le_write32(other + acpi::table_off_length, sizeof other);
    memcpy(xsdt, "XSDT", 4);
    le_write32(xsdt + acpi::table_off_length, sizeof xsdt);
    le_write64(xsdt + acpi::table_header_size, reinterpret_cast<uint64_t>(other));
    le_write64(xsdt + acpi::table_header_size + 8, reinterpret_cast<uint64_t>(fadt));
    memcpy(rsdp, acpi::rsdp_signature, 8);
    rsdp[acpi::rsdp_off_revision] = 2;
    le_write64(rsdp + acpi::rsdp_off_xsdt, reinterpret_cast<uint64_t>(xsdt));
  }
  unsigned char rsdp[36] = {};
  unsigned char xsdt[acpi::table_header_size + 16] = {};
  unsigned char other[acpi::table_header_size] = {};
  unsigned char fadt[276] = {};
};

const char *name_of(Psci_conduit c) { return c == Psci_conduit::Hvc ? "hvc" : "smc"; }

TEST(Psci_conduit_test, TheExceptionLevelThenTheDeviceTreeThenAcpiDecide) {
  Bytes tree_hvc = fdt_blob({{"cpus", "method", hvc}, {"psci", "method", hvc}});
  Bytes tree_smc = fdt_blob({{"psci@0", "method", smc}});
  Bytes tree_without = fdt_blob({{"psci-like", "method", hvc}, {"timer", "method", hvc}});
  Bytes tree_odd = fdt_blob({{"psci", "method", std::string("hvcx", 5)}});
  Bytes truncated = tree_hvc;
  be32_at(truncated, fdt::off_size_struct, 20);  // ends inside the root's first child
  Acpi acpi_hvc(acpi::arm_psci_compliant | acpi::arm_psci_use_hvc);
  Acpi acpi_smc(acpi::arm_psci_compliant);
  Acpi acpi_none(acpi::arm_psci_use_hvc);  // not declared compliant
  struct Case {
    const char *what;
    unsigned el;
    const void *fdt, *rsdp;
    Psci_conduit expected;
  } cases[] = {
      {"EL2 takes SMC whatever the tree says", 2, tree_hvc.data(), acpi_hvc.rsdp, Psci_conduit::Smc},
      {"EL3 too", 3, tree_hvc.data(), nullptr, Psci_conduit::Smc},
      {"EL1, tree names hvc", 1, tree_hvc.data(), acpi_smc.rsdp, Psci_conduit::Hvc},
      {"EL1, tree names smc", 1, tree_smc.data(), acpi_hvc.rsdp, Psci_conduit::Smc},
      {"EL1, tree without psci node: ACPI", 1, tree_without.data(), acpi_hvc.rsdp, Psci_conduit::Hvc},
      {"EL1, unknown method: ACPI", 1, tree_odd.data(), acpi_hvc.rsdp, Psci_conduit::Hvc},
      {"EL1, truncated tree: ACPI", 1, truncated.data(), acpi_hvc.rsdp, Psci_conduit::Hvc},
      {"EL1, ACPI only, hvc", 1, nullptr, acpi_hvc.rsdp, Psci_conduit::Hvc},
      {"EL1, ACPI only, smc", 1, nullptr, acpi_smc.rsdp, Psci_conduit::Smc},
      {"EL1, FADT without PSCI: SMC", 1, nullptr, acpi_none.rsdp, Psci_conduit::Smc},
      {"EL1, nothing: SMC", 1, nullptr, nullptr, Psci_conduit::Smc},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(name_of(psci_conduit(c.el, c.fdt, c.rsdp)), name_of(c.expected)) << c.what;
}

TEST(Psci_conduit_test, AFadtTooShortForTheBootFlagsNamesNothing) {
  Acpi a(acpi::arm_psci_compliant | acpi::arm_psci_use_hvc);
  le_write32(a.fadt + acpi::table_off_length, acpi::fadt_off_arm_boot_arch + 1);
  Psci_conduit c;
  EXPECT_FALSE(acpi_psci_conduit(a.rsdp, &c));
  a.rsdp[0] = 'X';  // not a root pointer
  le_write32(a.fadt + acpi::table_off_length, sizeof a.fadt);
  EXPECT_FALSE(acpi_psci_conduit(a.rsdp, &c));
}

// The reset registers, logged into the same event list as the later steps.
class Event_register_block : public Recording_register_block {
public:
  void write32(unsigned long offset, uint32_t value) override {
    char line[40];
    snprintf(line, sizeof line, "write 0x%lx 0x%x", offset, value);
    reset_events.push_back(line);
    Recording_register_block::write32(offset, value);
  }
};

class Reboot_test : public ::testing::Test {
protected:
  void SetUp() override {
    reset_events.clear();
    fake_cpu.reset();
    state.system_table = &fw.system_table;
    install_efi_reset(state);
    board.replace_register_blocks(&uart_regs, &reset_regs);
  }
  void TearDown() override {
    set_firmware_reset(nullptr);
    fake_cpu.reset();
  }
  void at_el(unsigned el) { fake_cpu.sysreg[int(Sysreg::CurrentEL)] = el << 2; }

  Fake_firmware fw;
  Efi_state state{};
  Recording_register_block uart_regs;
  Event_register_block reset_regs;
  Platform_zynqmp board;
};

TEST_F(Reboot_test, TheWritesThenAWaitThenResetSystemThenPsci) {
  at_el(1);
  board.reboot();
  EXPECT_EQ(reset_events, (std::vector<std::string>{"write 0x8 0xdf0d", "write 0x200 0x1", "delay 100000",
                                                    "ResetSystem 0", "psci smc 0x84000009"}));
  EXPECT_EQ(fw.reset_calls, std::vector<EFI_RESET_TYPE>{EfiResetCold});
}

TEST_F(Reboot_test, PsciTakesTheConduitOfTheFirmwaresDeviceTreeOrAcpiTables) {
  Bytes tree = fdt_blob({{"psci", "method", hvc}});
  Acpi tables(acpi::arm_psci_compliant | acpi::arm_psci_use_hvc);
  struct Case {
    const char *what;
    unsigned el;
    bool tree, acpi;
    const char *psci;
  } cases[] = {
      {"EL1, device tree", 1, true, false, "psci hvc 0x84000009"},
      {"EL1, ACPI", 1, false, true, "psci hvc 0x84000009"},
      {"EL2, device tree", 2, true, true, "psci smc 0x84000009"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fake_firmware f;
    Efi_state s{};
    s.system_table = &f.system_table;
    s.device_tree = c.tree ? tree.data() : nullptr;
    s.rsdp = c.acpi ? tables.rsdp : nullptr;
    install_efi_reset(s);
    at_el(c.el);
    reset_events.clear();
    firmware_reset();
    EXPECT_EQ(reset_events, (std::vector<std::string>{"ResetSystem 0", c.psci}));
  }
}

TEST_F(Reboot_test, WithoutAFirmwareResetTheBoardStopsAfterTheWritesAndTheWait) {
  set_firmware_reset(nullptr);
  board.reboot();
  EXPECT_EQ(reset_events, (std::vector<std::string>{"write 0x8 0xdf0d", "write 0x200 0x1", "delay 100000"}));
}

}  // namespace
