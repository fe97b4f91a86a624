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
#include "support/fdt_builder.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/psci.h"
#include "pkg/bootstrap/server/src/firmware_hooks.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_reset.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/plat-zynqmp/platform_zynqmp.h"

namespace {

using Bytes = Fdt_bytes;

// A devicetree: the root with the given child nodes, each with one property
// (name, value including its NUL).
struct Fdt_node_prop {
  std::string name;
  std::string property;
  // Copied byte for byte into the property, so a string value has to carry its terminating NUL
  // inside the std::string; a plain "hvc" would give three bytes with no end.
  std::string value;
};

// Every entry becomes a direct child of the root, in the order given. The empty name opens the
// root, and each child is closed before the next begins, so the nodes are siblings and never nest.
Bytes fdt_blob(std::vector<Fdt_node_prop> const &nodes) {
  Fdt_builder b;
  b.begin("");
  for (Fdt_node_prop const &n : nodes)
    b.begin(n.name).prop(n.property, Bytes(n.value.begin(), n.value.end())).end();
  return b.end().build();
}

// The explicit length takes in the literal's NUL: three letters plus one make size() 4, and
// fdt_blob copies all four bytes.
const std::string hvc("hvc", 4), smc("smc", 4);

// ACPI tables in host memory: a revision 2 root pointer, its XSDT with one
// other table and the FADT carrying the Arm boot flags.
struct Acpi {
  // Tables are built from the bottom up, because each needs the address of the one below: FADT,
  // then XSDT, then root pointer. The host address switch comes first, since the addresses are
  // later cast to pointers and dereferenced.
  explicit Acpi(uint16_t arm_boot_flags) {
    mem.host_addresses = true;
    // The body leaves out the common table header, so an offset counted from the start of the
    // table is reduced by the header size before it indexes this buffer.
    Bytes fadt_body(276 - acpi::table_header_size);
    le_write16(&fadt_body[acpi::fadt_off_arm_boot_arch - acpi::table_header_size], arm_boot_flags);
    // Listed ahead of the FADT in the XSDT, so a search has to pass an entry with another
    // signature first.
    uint64_t other = mem.table("APIC", {});
    fadt_at = mem.table(acpi::fadt_signature, fadt_body);
    uint64_t xsdt = mem.xsdt({other, fadt_at});
    rsdp = reinterpret_cast<unsigned char *>(uintptr_t(mem.rsdp(xsdt)));
    fadt = reinterpret_cast<unsigned char *>(uintptr_t(fadt_at));
  }
  Acpi_fixture mem;
  uint64_t fadt_at;
  unsigned char *rsdp;
  unsigned char *fadt;
};

// Text instead of the enum makes a failed comparison readable. Anything but Hvc reads as "smc".
const char *name_of(Psci_conduit c) { return c == Psci_conduit::Hvc ? "hvc" : "smc"; }

// Several rows pair a tree with ACPI tables that name the other conduit, so the result shows which
// source was used: a tree with hvc beside acpi_smc must give Hvc.
TEST(Psci_conduit_test, TheExceptionLevelThenTheDeviceTreeThenAcpiDecide) {
  Bytes tree_hvc = fdt_blob({{"cpus", "method", hvc}, {"psci", "method", hvc}});
  Bytes tree_compatible = Fdt_builder()
                              .begin("")
                              .begin("firmware")
                              .begin("psci-interface")
                              .strs("compatible", {"arm,psci-1.0", "arm,psci-0.2"})
                              .str("method", "hvc")
                              .end()
                              .end()
                              .end()
                              .build();
  Bytes tree_smc = fdt_blob({{"psci@0", "method", smc}});
  // Near misses: one name merely begins with "psci", and the other node has a method property but
  // a different name.
  Bytes tree_without = fdt_blob({{"psci-like", "method", hvc}, {"timer", "method", hvc}});
  Bytes tree_odd = fdt_blob({{"psci", "method", std::string("hvcx", 5)}});
  Bytes truncated = tree_hvc;
  // Root token and padded empty name take 8 bytes, the child's token 4 and "cpus" with its padding
  // 8, which makes 20: the block stops just before the child's property. The edit is made on a
  // copy, so tree_hvc stays whole.
  put_be32(truncated, fdt::off_size_struct, 20);  // ends inside the root's first child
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
      {"EL1, node found by its compatible", 1, tree_compatible.data(), acpi_smc.rsdp,
       Psci_conduit::Hvc},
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

// Each damage starts from tables that are otherwise valid, with checksums recomputed where needed,
// so each refusal has a single cause.
TEST(Psci_conduit_test, AFadtTooShortForTheBootFlagsNamesNothing) {
  Acpi a(acpi::arm_psci_compliant | acpi::arm_psci_use_hvc);
  Psci_conduit c;
  ASSERT_TRUE(acpi_psci_conduit(a.rsdp, &c));
  // The length now covers only the first of the two flag bytes. The checksum is renewed
  // afterwards, so the short length alone must cause the refusal.
  le_write32(a.fadt + acpi::table_off_length, acpi::fadt_off_arm_boot_arch + 1);
  a.mem.checksum(a.fadt_at);
  EXPECT_FALSE(acpi_psci_conduit(a.rsdp, &c));
  le_write32(a.fadt + acpi::table_off_length, 276);
  a.mem.checksum(a.fadt_at);
  ASSERT_TRUE(acpi_psci_conduit(a.rsdp, &c));
  a.fadt[acpi::fadt_off_arm_boot_arch] ^= acpi::arm_psci_use_hvc;  // checksum now wrong
  EXPECT_FALSE(acpi_psci_conduit(a.rsdp, &c));
  // Makes the FADT valid again, so that the next refusal can come only from the root pointer.
  a.mem.checksum(a.fadt_at);
  a.rsdp[0] = 'X';  // not a root pointer
  EXPECT_FALSE(acpi_psci_conduit(a.rsdp, &c));
}

// The reset registers, logged into the same event list as the later steps.
class Event_register_block : public Recording_register_block {
public:
  // The text goes into the shared list before the base class stores the write. The longest line is
  // 35 characters plus NUL (16 digits of offset, 8 of value), which fits in 40.
  void write32(unsigned long offset, uint32_t value) override {
    char line[40];
    snprintf(line, sizeof line, "write 0x%lx 0x%x", offset, value);
    reset_events.push_back(line);
    Recording_register_block::write32(offset, value);
  }
};

class Reboot_test : public ::testing::Test {
protected:
  // The firmware table has to be in the state before install_efi_reset receives it. Both are
  // members of the fixture, so they live through the whole test body.
  void SetUp() override {
    reset_events.clear();
    fake_cpu.reset();
    state.system_table = &fw.system_table;
    install_efi_reset(state);
    board.replace_register_blocks(&uart_regs, &reset_regs);
  }
  // The hook is global and would otherwise still lead to this fixture's firmware after the fixture
  // is destroyed.
  void TearDown() override {
    set_firmware_reset(nullptr);
    fake_cpu.reset();
  }
  // CurrentEL holds the level in bits 3:2, so EL1 is stored as 4 and EL2 as 8.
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
  // The fakes return instead of resetting, so one call shows every fallback in turn. The state
  // names neither a device tree nor ACPI tables, hence SMC at EL1.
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
    // Each row installs its own firmware and state over the previous hook. They end with the
    // iteration; the next row installs new ones and TearDown drops the last.
    Fake_firmware f;
    Efi_state s{};
    s.system_table = &f.system_table;
    s.device_tree = c.tree ? tree.data() : nullptr;
    s.rsdp = c.acpi ? tables.rsdp : nullptr;
    install_efi_reset(s);
    at_el(c.el);
    reset_events.clear();
    // Called directly instead of through the board, so the list holds neither register writes nor
    // the delay.
    firmware_reset();
    EXPECT_EQ(reset_events, (std::vector<std::string>{"ResetSystem 0", c.psci}));
  }
}

TEST_F(Reboot_test, WithoutAFirmwareResetTheBoardStopsAfterTheWritesAndTheWait) {
  // Undoes the hook that SetUp installed; reboot must then return after the delay with no further
  // event.
  set_firmware_reset(nullptr);
  board.reboot();
  EXPECT_EQ(reset_events, (std::vector<std::string>{"write 0x8 0xdf0d", "write 0x200 0x1", "delay 100000"}));
}

}  // namespace
