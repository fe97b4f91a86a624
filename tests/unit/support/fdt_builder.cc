/*
 * Builds flattened device trees and ACPI tables in memory, well formed by default so that a test
 * can break one detail at a time. The tree builder collects tokens and property names in two
 * separate buffers, and build() joins them behind a header whose offsets are filled in last. The
 * ACPI side appends tables to one growing memory and hands out their addresses, so a table has to
 * be placed before another can point to it.
 */
#include "fdt_builder.h"

#include <stdlib.h>
#include <string.h>

#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"

// Overwrites four bytes that must already exist, most significant first: 0x12345678 is stored as
// 12 34 56 78.
void put_be32(Fdt_bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t get_be32(const Fdt_bytes &b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

namespace {

void push_be32(Fdt_bytes &b, uint32_t v) {
  b.resize(b.size() + 4);
  put_be32(b, b.size() - 4, v);
}

// Pads to the buffer's size, not to n. This works because every push leaves the size a multiple of
// 4, which also keeps the next token aligned.
void push_padded(Fdt_bytes &b, const void *data, size_t n) {
  auto p = static_cast<const unsigned char *>(data);
  b.insert(b.end(), p, p + n);
  while (b.size() % 4) b.push_back(0);
}

}  // namespace

// Returns the offset inside the strings block. Names are not shared: a property used twice has its
// name stored twice.
uint32_t Fdt_builder::string_offset(const std::string &name) {
  uint32_t at = uint32_t(strings_.size());
  strings_ += name;
  strings_ += '\0';
  return at;
}

Fdt_builder &Fdt_builder::begin(const std::string &name) {
  push_be32(structure_, fdt::begin_node);
  // The NUL is counted in, so the root's empty name still takes four bytes: one NUL and three of
  // padding.
  push_padded(structure_, name.c_str(), name.size() + 1);
  return *this;
}

Fdt_builder &Fdt_builder::end() {
  push_be32(structure_, fdt::end_node);
  return *this;
}

Fdt_builder &Fdt_builder::nop() {
  push_be32(structure_, fdt::nop);
  return *this;
}

Fdt_builder &Fdt_builder::prop(const std::string &name, const Fdt_bytes &value) {
  push_be32(structure_, fdt::prop);
  // The length without padding. A value of 5 bytes is recorded as 5 but takes up 8.
  push_be32(structure_, uint32_t(value.size()));
  push_be32(structure_, string_offset(name));
  push_padded(structure_, value.data(), value.size());
  return *this;
}

Fdt_builder &Fdt_builder::cells(const std::string &name, std::initializer_list<uint32_t> values) {
  Fdt_bytes v;
  for (uint32_t c : values) push_be32(v, c);
  return prop(name, v);
}

Fdt_builder &Fdt_builder::str(const std::string &name, const std::string &value) {
  Fdt_bytes v(value.begin(), value.end());
  v.push_back(0);
  return prop(name, v);
}

Fdt_builder &Fdt_builder::strs(const std::string &name, std::initializer_list<std::string> values) {
  Fdt_bytes v;
  for (const std::string &s : values) {
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
  }
  return prop(name, v);
}

// Works on a copy of the structure, so the builder can be extended and built again. Nodes left
// open are not closed here, which lets a test make an unbalanced tree.
Fdt_bytes Fdt_builder::build(uint32_t version) const {
  Fdt_bytes structure = structure_;
  push_be32(structure, fdt::end);
  // Before version 17 the header is shorter and has no field for the structure's size, so that
  // field is written below only for 17 and later.
  uint32_t header = version >= 17 ? fdt::header_size : fdt::header_size_v16;
  Fdt_bytes blob(header);
  while (blob.size() % fdt::rsvmap_align) blob.push_back(0);
  uint32_t rsvmap = uint32_t(blob.size());
  blob.resize(blob.size() + 16);  // the terminating (0, 0) entry
  uint32_t s = uint32_t(blob.size());
  blob.insert(blob.end(), structure.begin(), structure.end());
  uint32_t str = uint32_t(blob.size());
  blob.insert(blob.end(), strings_.begin(), strings_.end());
  put_be32(blob, fdt::off_magic, fdt::magic);
  put_be32(blob, fdt::off_totalsize, uint32_t(blob.size()));
  put_be32(blob, fdt::off_struct, s);
  put_be32(blob, fdt::off_strings, str);
  put_be32(blob, fdt::off_mem_rsvmap, rsvmap);
  put_be32(blob, fdt::off_version, version);
  put_be32(blob, fdt::off_last_comp_version, 16);
  put_be32(blob, fdt::off_size_strings, uint32_t(strings_.size()));
  if (version >= 17) put_be32(blob, fdt::off_size_struct, uint32_t(structure.size()));
  return blob;
}

// 0x40000000 interrupt cells of 4 bytes each are 2^32 bytes, which is 0 in 32-bit arithmetic. A
// reader that multiplies that way would accept the empty "interrupts" property and read cells
// behind it. The uart and root nodes stay open so that this property is the last thing in the
// structure.
Fdt_bytes gic_cells_wrap_tree() {
  Fdt_bytes built = Fdt_builder()
                        .begin("")
                        .cells("#address-cells", {1})
                        .cells("#size-cells", {1})
                        .begin("gic")
                        .cells("phandle", {1})
                        .prop("interrupt-controller", {})
                        .cells("#interrupt-cells", {0x40000000})
                        .end()
                        .begin("uart@9000000")
                        .str("compatible", "arm,pl011")
                        .cells("reg", {0x09000000, 0x1000})
                        .cells("interrupt-parent", {1})
                        .prop("interrupts", {})
                        .build();
  size_t s = get_be32(built, fdt::off_struct), str = get_be32(built, fdt::off_strings);
  size_t structure = str - s - 4;  // without FDT_END
  // The blob is put together again with the strings first and the structure last, so the empty
  // property ends exactly where the blob ends. Property names stay valid, as their offsets count
  // from the start of the strings block.
  Fdt_bytes blob(built.begin(), built.begin() + s);
  blob.insert(blob.end(), built.begin() + str, built.end());
  while (blob.size() % fdt::token_align) blob.push_back(0);
  size_t moved = blob.size();
  blob.insert(blob.end(), built.begin() + s, built.begin() + s + structure);
  put_be32(blob, fdt::off_strings, uint32_t(s));
  put_be32(blob, fdt::off_struct, uint32_t(moved));
  put_be32(blob, fdt::off_size_struct, uint32_t(structure));
  put_be32(blob, fdt::off_totalsize, uint32_t(blob.size()));
  return blob;
}

// Addresses are either real pointers into memory or positions counted from base, as host_addresses
// says.
uint64_t Acpi_fixture::address_of(size_t offset) const {
  return host_addresses ? uint64_t(reinterpret_cast<uintptr_t>(memory.data())) + offset
                        : base + offset;
}

uint64_t Acpi_fixture::place(const Fdt_bytes &bytes) {
  // Host addresses must stay put: room for every table is made up front.
  if (memory.capacity() < capacity) memory.reserve(capacity);
  // Growing past the reserved capacity would move the memory and leave every address handed out
  // earlier dangling. The 16 covers the alignment padding added next.
  if (host_addresses && memory.size() + bytes.size() + 16 > capacity) abort();
  while (memory.size() % 16) memory.push_back(0);
  size_t at = memory.size();
  memory.insert(memory.end(), bytes.begin(), bytes.end());
  return address_of(at);
}

void Acpi_fixture::checksum(uint64_t table) {
  unsigned char *t = host_addresses ? reinterpret_cast<unsigned char *>(uintptr_t(table)) : at(table);
  uint32_t length = le_read32(t + acpi::table_off_length);
  // A length a test made larger than the memory: sum what there is.
  size_t offset = size_t(t - memory.data());
  if (length > memory.size() - offset) length = uint32_t(memory.size() - offset);
  // The field lies within the summed bytes, so it has to be 0 first. The result makes all bytes
  // add up to 0 modulo 256: if the others sum to 0x1f0, the field becomes 0x10.
  t[acpi::table_off_checksum] = 0;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + t[i]);
  t[acpi::table_off_checksum] = uint8_t(-sum);
}

uint64_t Acpi_fixture::table(const char *signature, const Fdt_bytes &body, uint8_t revision) {
  Fdt_bytes t(acpi::table_header_size);
  memcpy(t.data(), signature, 4);
  le_write32(&t[acpi::table_off_length], uint32_t(t.size() + body.size()));
  t[acpi::table_off_revision] = revision;
  memcpy(&t[10], "Q9TEST", 6);  // OEM ID
  t.insert(t.end(), body.begin(), body.end());
  uint64_t at = place(t);
  // Done after placing, on the bytes in memory. A test that changes the table later has to call
  // checksum again if the sum is to match.
  checksum(at);
  return at;
}

uint64_t Acpi_fixture::xsdt(std::initializer_list<uint64_t> entries) {
  Fdt_bytes body(8 * entries.size());
  size_t i = 0;
  for (uint64_t e : entries) le_write64(&body[8 * i++], e);
  return table(acpi::xsdt_signature, body);
}

// Entries have 4 bytes here against 8 in the XSDT, so only tables below 4 GiB can be listed.
uint64_t Acpi_fixture::rsdt(std::initializer_list<uint32_t> entries) {
  Fdt_bytes body(4 * entries.size());
  size_t i = 0;
  for (uint32_t e : entries) le_write32(&body[4 * i++], e);
  return table(acpi::rsdt_signature, body);
}

uint64_t Acpi_fixture::rsdp(uint64_t xsdt, uint32_t rsdt, uint8_t revision) {
  // Revisions below 2 get the short form, which has no room for a length or an XSDT address. The
  // xsdt argument is then ignored.
  Fdt_bytes r(revision >= 2 ? acpi::rsdp_v2_size : acpi::rsdp_v1_size);
  memcpy(r.data(), acpi::rsdp_signature, 8);
  memcpy(&r[9], "Q9TEST", 6);
  r[acpi::rsdp_off_revision] = revision;
  le_write32(&r[acpi::rsdp_off_rsdt], rsdt);
  if (revision >= 2) {
    le_write32(&r[acpi::rsdp_off_length], uint32_t(r.size()));
    le_write64(&r[acpi::rsdp_off_xsdt], xsdt);
  }
  uint64_t at = place(r);
  rsdp_checksums(at);
  return at;
}

void Acpi_fixture::rsdp_checksums(uint64_t rsdp) {
  unsigned char *r = host_addresses ? reinterpret_cast<unsigned char *>(uintptr_t(rsdp)) : at(rsdp);
  // The order of the two calls matters. The extended sum covers the whole structure including the
  // first checksum, so setting the first one afterwards would spoil it.
  auto set = [&](unsigned field, unsigned size) {
    r[field] = 0;
    uint8_t sum = 0;
    for (unsigned i = 0; i < size; ++i) sum = uint8_t(sum + r[i]);
    r[field] = uint8_t(-sum);
  };
  set(acpi::rsdp_off_checksum, acpi::rsdp_v1_size);
  if (r[acpi::rsdp_off_revision] >= acpi::rsdp_revision_xsdt)
    set(acpi::rsdp_off_ext_checksum, acpi::rsdp_v2_size);
}

namespace {

const unsigned char *map_fixture(uint64_t address, uint64_t size, void *context) {
  auto f = static_cast<Acpi_fixture *>(context);
  if (address < f->base) return nullptr;
  uint64_t off = address - f->base;
  // The offset is checked first so that the subtraction cannot wrap. With 100 bytes of memory, 10
  // bytes at offset 90 are mapped and 11 are refused.
  if (off > f->memory.size() || size > f->memory.size() - off) return nullptr;
  return f->memory.data() + off;
}

}  // namespace

// The map refers to this fixture, which has to outlive it. Addresses are looked up relative to
// base.
Acpi_memory Acpi_fixture::memory_map() { return {map_fixture, this}; }

Fdt_bytes spcr_body(const Spcr_fields &f) {
  Fdt_bytes b(acpi::spcr_min_length - acpi::table_header_size);
  // Field offsets count from the start of the table, but the body begins behind the common header.
  // With its 36 bytes, the base address at offset 40 is at index 4 of the body.
  auto at = [&](unsigned off) { return &b[off - acpi::table_header_size]; };
  *at(acpi::spcr_off_interface_type) = f.interface_type;
  unsigned char *gas = at(acpi::spcr_off_base_address);
  gas[acpi::gas_off_space] = f.space;
  gas[acpi::gas_off_bit_width] = f.bit_width;
  gas[acpi::gas_off_access_size] = f.access_size;
  le_write64(gas + acpi::gas_off_address, f.address);
  *at(acpi::spcr_off_interrupt_type) = f.interrupt_type;
  le_write32(at(acpi::spcr_off_gsiv), f.gsiv);
  *at(acpi::spcr_off_baud_rate) = f.baud;
  return b;
}
