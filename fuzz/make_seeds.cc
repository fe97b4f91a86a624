// Writes the seed corpora of the fuzz targets: boot images built by the image
// tool's library, ELF images of a kernel with its info page and options
// record, of a root pager and of root tasks that need moving, and command
// lines that reach every option. Run by the build; the output is
// deterministic.
//
//   make_seeds OUTPUT_DIR   creates OUTPUT_DIR/<target>/<name> files, and
//                           OUTPUT_DIR/<target>.dict, a target's dictionary
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness_layout.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/kernel_options_layout.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "tests/unit/support/elf_builder.h"
#include "tests/unit/support/fdt_builder.h"
#include "tools/image-tool/image_reader.h"
#include "tools/image-tool/image_writer.h"
#include "tools/image-tool/pe_file.h"
#include "tests/unit/support/synthetic_loader.h"

using q9image::Bytes;

namespace {

std::string out_dir;

void write_seed(const std::string &target, const std::string &name, const Bytes &b) {
  std::string dir = out_dir + "/" + target;
  mkdir(out_dir.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
    fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// ---- ELF64 images ----

struct Segment {
  uint32_t type;
  uint64_t paddr;
  uint64_t memsz;
  Bytes bytes;
  uint64_t align = 0x1000;
  uint32_t flags = PF_R | PF_X;
};

Bytes elf(uint64_t entry, const std::vector<Segment> &segs, uint8_t elf_class = ELFCLASS64) {
  Elf_builder b;
  b.entry(entry).ident(elf_class, ELFDATA2LSB);
  for (const Segment &s : segs) {
    Elf_segment e;
    e.type = s.type;
    e.flags = s.flags;
    e.paddr = e.vaddr = s.paddr;
    e.memsz = s.memsz;
    e.align = s.align;
    e.bytes = s.bytes;
    b.segment(e);
  }
  return b.build();
}

Bytes code(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((seed * 37 + i * 11 + 1) % 251);
  return b;
}

// A kernel info page of one node with its strings (two placeholders) and
// room for 40 memory descriptors behind them.
void put_kip(Bytes &page, size_t at, unsigned node, uint32_t desc_offset) {
  unsigned char *k = &page[at];
  le_write32(k + kip::off_magic, kip::magic);
  le_write32(k + kip::off_version, kip::version_expected);
  k[kip::off_strings_offset] = 0x30;
  k[kip::off_node] = uint8_t(node);
  le_write32(k + kip::off_mem_desc_count, 40);
  le_write32(k + kip::off_mem_desc_offset, desc_offset);
  static const char strings[] = "Q9 fuzz kernel\0utest_opts=XXXXXXXX\0arm:hyp\0utest_opts=XX\0";
  memcpy(k + 0x300, strings, sizeof strings);
}

void put_options(Bytes &page, size_t at, unsigned node) {
  unsigned char *o = &page[at];
  le_write32(o + kopts::off_magic, kopts::magic);
  le_write32(o + kopts::off_version, kopts::version);
  le_write32(o + kopts::off_node, node);
}

constexpr uint64_t kernel_at = fuzz::ram_base + 0x200000;

// Code page, KIP page(s), options page; with or without the program headers
// that mark the KIP and options segments.
Bytes kernel(unsigned nodes, bool marked, uint32_t desc_offset = 0x400) {
  const uint64_t kip_at = kernel_at + 0x1000;
  const uint64_t opts_at = kip_at + 0x1000 * nodes;
  Bytes body = code(0x1000, 1);
  body.resize(0x1000 * (nodes + 2), 0);
  for (unsigned n = 0; n < nodes; ++n) {
    put_kip(body, 0x1000 * (1 + n), n, desc_offset);
    put_options(body, opts_at - kernel_at + kopts::size * n, n);
  }
  std::vector<Segment> segs = {{PT_LOAD, kernel_at, body.size() + 0x2000, body, 0x10000},
                               {PT_DYNAMIC, kernel_at + 0x100, 0x40, {}, 8}};
  if (marked) {
    segs.push_back({kip::pt_kip, kip_at, 0x1000ull * nodes, {}, 8});
    segs.push_back({kip::pt_koptions, opts_at, kopts::size * nodes, {}, 8});
  }
  return elf(kernel_at, segs);
}

Bytes pager() {
  uint64_t at = fuzz::ram_base + 0x600000;
  return elf(at, {{PT_LOAD, at, 0x2000, code(0x1800, 2)},
                  {PT_LOAD, at + 0x2000, 0x1000, code(0x100, 3), 0x1000, PF_R | PF_W}});
}

// Linked outside RAM: moved when it has PT_DYNAMIC.
Bytes roottask(bool dynamic) {
  uint64_t at = 0x10000000;
  std::vector<Segment> segs = {{PT_LOAD, at, 0x3000, code(0x2000, 4), 0x2000}};
  if (dynamic) segs.push_back({PT_DYNAMIC, at + 0x1000, 0x80, {}, 8});
  return elf(at + 0x40, segs);
}

Bytes with_selector(uint8_t sel, const Bytes &b) { return cat({Bytes{sel}, b}); }

// ---- boot images ----

q9image::Module_input module(unsigned type, const std::string &name, Bytes data,
                             std::vector<q9image::Attribute> attrs = {},
                             const std::string &args = "") {
  q9image::Module_input m;
  m.type = type;
  m.name = name;
  m.args = args;
  m.attrs = std::move(attrs);
  m.data = std::move(data);
  return m;
}

Bytes boot_image(const std::vector<q9image::Module_input> &mods, const std::string &cmdline) {
  q9image::Build_request req;
  req.loader = synthetic_loader();
  req.loader_cmdline = cmdline;
  req.modules = mods;
  req.image_attrs = {{"q9i:PT", "zynqmp"}, {"q9i:uefi", "y"}};
  return q9image::build_image(req).image;
}

// The boot image target's input: the image information header as the
// loader holds it, then the loaded image.
Bytes boot_image_input(const Bytes &file) {
  size_t info = q9image::find_image_info(file, q9image::parse_pe(file));
  Bytes header(file.begin() + long(info), file.begin() + long(info + boot_image::image_info_size));
  return cat({header, file});
}

void boot_images() {
  using namespace boot_image;
  struct Case {
    const char *name;
    std::vector<q9image::Module_input> mods;
    std::string cmdline;
  };
  std::vector<Case> cases;
  cases.push_back({"three",
                   {module(Mod_kernel, "fuzz/kernel.elf", kernel(1, true), {}, "-serial_esc"),
                    module(Mod_pager0, "fuzz/pager.elf", pager()),
                    module(Mod_roottask, "fuzz/roottask.elf", roottask(true), {{"reloc", "1"}}, "rom/x")},
                   default_loader_cmdline});
  cases.push_back({"nodes",
                   {module(Mod_kernel, "fuzz/kernel.elf", kernel(2, true)),
                    module(Mod_pager0, "fuzz/pager.elf", pager(), {{"nodes", "0"}}),
                    module(Mod_pager0, "fuzz/pager-b.elf", pager(), {{"nodes", "1-3"}}),
                    module(Mod_roottask, "fuzz/roottask.elf", roottask(false), {{"nodes", "0:2-3"}}),
                    module(Mod_plain, "fuzz/data", code(100, 5), {{"nodes", "5-"}, {"a", ""}})},
                   "bootstrap -modaddr 0x40400000 -mem=8M@0x40000000"});
  std::vector<q9image::Module_input> many = {module(Mod_kernel, "k", code(64, 6))};
  for (unsigned i = 0; i < 12; ++i)
    many.push_back(module(i % 8, "m" + std::to_string(i), code(1 + i * 300, 7 + i),
                          {{"nodes", std::to_string(i % 3)}}));
  cases.push_back({"many", many, "bootstrap"});
  for (const Case &c : cases) {
    Bytes file = boot_image(c.mods, c.cmdline);
    write_seed("boot_image", c.name, boot_image_input(file));
    write_seed("image_tool", c.name, file);
  }

  // Once a finding: module data reaching past the end of the loaded image.
  Bytes file = boot_image(cases[0].mods, cases[0].cmdline);
  size_t info = q9image::find_image_info(file, q9image::parse_pe(file));
  size_t header = le_read64(&file[info + ii_modinfo_offset]);
  size_t last = header + le_read64(&file[header + mh_first_module_offset]) + 2 * mod_info_size;
  le_write32(&file[last + mi_size], le_read32(&file[last + mi_size]) + 0x20000);
  write_seed("boot_image", "found_data_outside", boot_image_input(file));

  // Once a finding of the image tool's listing: a first section over the
  // data section in memory with only 512 bytes from the file, and the loader
  // command line in the last, NUL-free bytes of the file. The string's
  // offset came from the data section, the end of its search from the other
  // one, and the search ran past the file.
  namespace pe = q9image::pe;
  Bytes two = boot_image({module(Mod_kernel, "k", code(64, 6)), module(Mod_plain, "full", Bytes(4096, 0xab))},
                         "bootstrap");
  const q9image::Pe_file pf = q9image::parse_pe(two);
  const q9image::Pe_section data = pf.sections[0];
  const size_t table = data.header_offset;
  memmove(&two[table + pe::section_entry], &two[table], pe::section_entry);
  memset(&two[table], 0, pe::section_entry);
  memcpy(&two[table], ".ovl", 4);
  le_write32(&two[table + pe::s_virtual_size], 0x100000);
  le_write32(&two[table + pe::s_virtual_address], data.virtual_address);
  le_write32(&two[table + pe::s_raw_size], 0x200);
  le_write16(&two[pf.optional_header - pe::coff_size + pe::n_sections], 2);
  const uint64_t h = le_read64(&two[q9image::find_image_info(q9image::Memory_source(two), pf, false) +
                                   ii_modinfo_offset]);
  const uint64_t last_rva = data.virtual_address + (two.size() - data.raw_pointer) - 16;
  le_write64(&two[data.raw_pointer + (h - data.virtual_address) + mh_cmdline_offset], last_rva - h);
  write_seed("image_tool", "found_overlapping_sections", two);
}

void elf_images() {
  write_seed("elf", "kernel", with_selector(0, kernel(1, true)));
  write_seed("elf", "kernel_unnamed", with_selector(4, kernel(2, false)));
  write_seed("elf", "pager", with_selector(1, pager()));
  write_seed("elf", "roottask_moved", with_selector(2, roottask(true)));
  write_seed("elf", "roottask_reloc", with_selector(2 | 8, elf(0x40500000, {{PT_LOAD, 0x40500000, 0x1000, code(0x800, 8)}, {PT_DYNAMIC, 0x40500100, 0x10, {}, 8}})));
  write_seed("elf", "roottask_fixed", with_selector(3 | 16, roottask(false)));
  write_seed("elf", "elf32", with_selector(0, elf(0, {}, ELFCLASS32)));
}

void kernels() {
  const std::string cmdline = "fuzz/kernel -serial_esc -nokdx -kmemsize=0x10000 -tbuf_entries 64 "
                              "-kdx_cmd=go -utest_opts=abcdefghijk -comport 1";
  Bytes line = cat({text(cmdline), Bytes{0}});
  write_seed("kip", "one_node", cat({Bytes{0}, line, kernel(1, true)}));
  write_seed("kip", "two_nodes", cat({Bytes{1 | 8}, line, kernel(2, true)}));
  write_seed("kip", "scanned", cat({Bytes{2}, line, kernel(1, false)}));
  write_seed("kip", "no_cmdline", cat({Bytes{4}, Bytes{0}, kernel(1, true)}));
  // Once a finding: descriptor slots far outside the loaded kernel.
  write_seed("kip", "found_descriptors_outside", cat({Bytes{0}, line, kernel(1, true, 0x7fff0000)}));
}

void command_lines() {
  const char *const lines[] = {
    "bootstrap -modaddr 0x01100000",
    "bootstrap -noserial -wait -maxmem=64 -mem=64M@0x40000000 -mem=0x1000@0 -presetmem=0x1aa",
    "bootstrap -modaddr=0x01100001 -mem=64m@0x40000000 -mem=0@0x1000 -mem=64M x-wait",
    "bootstrap -mem=1G@0x0 -mem=16K@0x80000000 -mem=18446744073709551615@0 -modaddr -1",
    ("fuzz/kernel -serial_esc -nokdx -nohlt -esc -kmemsize=0x10000 -tbuf_entries 010 "
     "-out_bufs=5 -out_buf=7 -kdx_cmd=abc def -utest_opts=abc -comport -comspeed"),
    "-utest_opts=  -kmemsize=abc -watchdog -irq0 -nosfn -kdx_never_stop -apic -loadcnt",
  };
  unsigned i = 0;
  for (const char *l : lines) write_seed("options", "line" + std::to_string(i++), text(l));
}

}  // namespace

// ---- Machine descriptions ----

// Devicetrees of the UARTs besides virt's PL011 (whose real trees are in
// fuzz/seeds/fdt): a 16550 and a Cadence UART behind buses with ranges.
void devicetrees() {
  auto tree = [](const char *compatible, bool chosen) {
    Fdt_builder b;
    b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2}).cells("interrupt-parent", {1});
    b.begin("aliases").str("serial0", "/axi/serial@ff000000").end();
    if (chosen) b.begin("chosen").str("stdout-path", "serial0:115200n8").end();
    b.begin("interrupt-controller@f9010000").cells("phandle", {1}).prop("interrupt-controller", {})
        .cells("#interrupt-cells", {3}).cells("reg", {0, 0xf9010000, 0, 0x10000}).end();
    b.begin("clk").cells("phandle", {2}).str("compatible", "fixed-clock")
        .cells("clock-frequency", {99999999}).end();
    b.begin("axi").cells("#address-cells", {1}).cells("#size-cells", {1})
        .cells("ranges", {0xff000000, 0, 0xff000000, 0x01000000});
    b.begin("serial@ff000000").strs("compatible", {compatible}).str("status", "okay")
        .cells("reg", {0xff000000, 0x1000}).cells("interrupts", {0, 21, 4}).cells("clocks", {2, 2})
        .cells("reg-shift", {2}).cells("reg-io-width", {4}).cells("current-speed", {115200}).end();
    return b.end().end().build();
  };
  write_seed("fdt", "ns16550-chosen", tree("snps,dw-apb-uart", true));
  write_seed("fdt", "cadence-first-uart", tree("xlnx,xuartps", false));
  // Above 64 KiB: a SoC tree of many devices, its UART last, near the most
  // nodes the reader indexes; and one node past that bound.
  Fdt_builder soc;
  soc.begin("").cells("#address-cells", {1}).cells("#size-cells", {1}).cells("interrupt-parent", {1});
  soc.begin("gic").cells("phandle", {1}).prop("interrupt-controller", {}).cells("#interrupt-cells", {3}).end();
  soc.begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1}).prop("ranges", {});
  for (uint32_t i = 0; i < 1500; ++i)
    soc.begin("dev@" + std::to_string(i)).str("compatible", "vendor,block").str("status", "disabled")
        .cells("reg", {0x10000000 + 0x1000 * i, 0x1000}).cells("interrupts", {0, i % 988, 4}).end();
  soc.begin("serial@9000000").str("compatible", "arm,pl011").cells("reg", {0x09000000, 0x1000})
      .cells("interrupts", {0, 1, 4}).end();
  write_seed("fdt", "soc-1500-devices", soc.end().end().build());
  Fdt_builder flat;
  flat.begin("");
  for (unsigned i = 0; i < 4096; ++i) flat.begin("n").end();
  write_seed("fdt", "one-node-past-the-index", flat.end().build());
}

// A libFuzzer dictionary of what the reader compares with: the tokens and
// magic (big-endian words) and every name of the bindings, taken from the
// layout header.
void fdt_dictionary(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) exit(1);
  auto word = [&](const char *name, uint32_t v) {
    fprintf(f, "%s=\"\\x%02x\\x%02x\\x%02x\\x%02x\"\n", name, v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff,
            v & 0xff);
  };
  word("magic", fdt::magic);
  word("begin_node", fdt::begin_node);
  word("end_node", fdt::end_node);
  word("prop", fdt::prop);
  word("nop", fdt::nop);
  word("end", fdt::end);
  unsigned n = 0;
  auto name = [&](const char *s) { fprintf(f, "name%u=\"%s\"\n", n++, s); };
  for (const char *s : {fdt::psci_path, fdt::method_property, fdt::method_hvc, fdt::method_smc,
                        fdt::address_cells, fdt::size_cells, fdt::interrupt_cells, fdt::reg, fdt::ranges,
                        fdt::interrupts, fdt::interrupt_parent, fdt::interrupt_controller, fdt::phandle,
                        fdt::legacy_phandle, fdt::compatible, fdt::status, fdt::status_okay, fdt::status_ok,
                        fdt::aliases_path, fdt::chosen_path, fdt::stdout_path, fdt::legacy_stdout_path,
                        fdt::clocks, fdt::clock_frequency, fdt::fixed_clock, fdt::current_speed,
                        fdt::reg_shift, fdt::reg_io_width})
    name(s);
  for (const char *s : fdt::psci_compatibles) name(s);
  for (const char *s : fdt::pl011_compatibles) name(s);
  for (const char *s : fdt::ns16550_compatibles) name(s);
  for (const char *s : fdt::cadence_compatibles) name(s);
  if (fclose(f) != 0) exit(1);
}

// ACPI memory images as the acpi target reads them: the root pointer at the
// first byte, the tables behind it at the addresses it names.
void acpi_images() {
  auto image = [](uint8_t interface_type, uint8_t bit_width, uint8_t access_size, bool fadt) {
    Acpi_fixture f;
    f.base = 0x40000000;  // the acpi target's
    f.place(Bytes(acpi::rsdp_v2_size));
    Spcr_fields spcr;
    spcr.interface_type = interface_type;
    spcr.bit_width = bit_width;
    spcr.access_size = access_size;
    uint64_t spcr_at = f.table(acpi::spcr_signature, spcr_body(spcr), 2);
    Bytes fadt_body(276 - acpi::table_header_size);
    le_write16(&fadt_body[acpi::fadt_off_arm_boot_arch - acpi::table_header_size],
               acpi::arm_psci_compliant | acpi::arm_psci_use_hvc);
    uint64_t fadt_at = fadt ? f.table(acpi::fadt_signature, fadt_body, 6) : 0;
    uint64_t xsdt = f.xsdt({fadt_at, spcr_at});
    uint64_t rsdt = f.rsdt({uint32_t(spcr_at)});
    uint64_t rsdp = f.rsdp(xsdt, uint32_t(rsdt));
    memcpy(f.at(f.base), f.at(rsdp), acpi::rsdp_v2_size);
    return f.memory;
  };
  write_seed("acpi", "pl011-fadt", image(acpi::spcr_pl011, 32, 3, true));
  write_seed("acpi", "16550-gas", image(acpi::spcr_16550_gas, 32, 3, false));
  write_seed("acpi", "16550-bytes", image(acpi::spcr_16550, 8, 1, false));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds OUTPUT_DIR\n");
    return 2;
  }
  out_dir = argv[1];
  try {
    boot_images();
    elf_images();
    kernels();
    command_lines();
    devicetrees();
    fdt_dictionary(out_dir + "/fdt.dict");
    acpi_images();
  } catch (const std::exception &e) {
    fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
