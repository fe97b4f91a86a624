/*
 * Builds a boot image in two stages: first it decides where everything goes, then it writes.
 * plan() checks the request and records every RVA and file offset in a Layout without producing
 * output. make_head() fills a buffer with all that lies before the first module's data, while
 * copy_modules() streams that data to the sink on several threads and hashes it. write_image()
 * runs these in order, then puts the MD5 texts, the boot data digest and the PE checksum into the
 * head, each of which depends on the one before, and writes the head last. build_image() does the
 * same into memory.
 */
#include "image_writer.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pe_checksum.h"
#include "pe_file.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/md5.h"

namespace q9image {

using namespace boot_image;

namespace {

constexpr size_t max_loader_size = 64 << 20;
constexpr size_t max_sbat_size = 64 << 10;
const char sbat_section_name[] = ".sbat";

// Rounds up to a multiple of a, which must not be zero but need not be a power of two: with a =
// 0x1000, 0x2001 gives 0x3000 and 0x2000 stays as it is.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Strings are stored NUL-terminated in the image, so a NUL inside one would cut it short for
// whoever reads it.
bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

// Throws on the first fault that rules the request out; what the loader gets past only adds a
// warning. The checks here are what lets plan() and make_head() narrow types and sizes without
// checking again.
void check_modules(const Build_request &r, std::vector<std::string> &warnings) {
  if (r.modules.size() > module_sorter_slots)
    throw Error("too many modules: " + std::to_string(r.modules.size()) + " (the loader's module sorter takes at most " +
                std::to_string(module_sorter_slots) + ")");
  if (has_nul(r.loader_cmdline)) throw Error("the loader command line contains a NUL byte");
  // Record indexes, -1 while none is found.
  long first_kernel = -1, first_elf = -1;
  for (size_t i = 0; i < r.modules.size(); ++i) {
    const Module_input &m = r.modules[i];
    std::string who = module_culprit(m, i);
    if (m.type > 7) throw Error(who + ": type " + std::to_string(m.type) + " is not 0 to 7");
    if (m.name.empty()) throw Error("module " + std::to_string(i) + " has no name");
    if (has_nul(m.args)) throw Error(who + ": NUL byte in the arguments");
    std::string problem = module_name_problem(m.name);
    if (!problem.empty())
      throw Error(who + ": " + problem + "; give the module a name of its own with --as NAME (in a manifest: as NAME)");
    if (m.size() == 0) throw Error(who + " is empty (0 bytes); the loader would stop on it");
    // make_head() narrows the size to uint32_t for the record, so a larger module must be stopped
    // here.
    if (m.size() > 0xffffffffull)
      throw Error(who + " is " + std::to_string(m.size()) + " bytes, more than the record's 32-bit size field holds");
    for (const Attribute &a : m.attrs) {
      if (has_nul(a.key) || has_nul(a.value))
        throw Error(who + ": NUL byte in attribute '" + escaped(a.key) + "'");
      std::string bad;
      // The loader warns about such an item and takes the module for no
      // node from there on; whether that stops the boot, the plan shows.
      if (a.key == nodes_key && !nodes_value_valid(a.value, &bad))
        warnings.push_back(who + ": invalid \"nodes\" value '" + escaped(a.value) + "' (item '" +
                           escaped(bad) + "'); items are N or N-M separated by ':'; the loader " +
                           "prints \"Invalid 'nodes' range: " + escaped(bad) +
                           "\" and matches no node from that item on");
    }
    if (m.type == Mod_kernel && first_kernel < 0) first_kernel = long(i);
    // The kernel counts here too, so once a kernel is found first_elf is set and is at most
    // first_kernel. With a root task as record 0 and the kernel as record 1, first_elf is 0 and
    // first_kernel 1, which gives the warning below.
    if ((m.type == Mod_kernel || m.type == Mod_pager0 || m.type == Mod_roottask) && first_elf < 0)
      first_elf = long(i);
  }
  if (first_kernel < 0) throw Error("no kernel module");
  if (first_elf != first_kernel) {
    const Module_input &m = r.modules[size_t(first_elf)];
    warnings.push_back("the kernel (record " + std::to_string(first_kernel) + ") comes after " +
                       module_type_name(m.type) + " " + module_culprit(m, size_t(first_elf)) +
                       "; the loader takes the kernel command line from the first of them");
  }
}

// Both bounds are clamped to the buffer, so a range partly or wholly behind its end counts as zero
// there. Needs from <= to.
bool all_zero(const Bytes &b, uint64_t from, uint64_t to) {
  return std::all_of(b.begin() + long(std::min<uint64_t>(from, b.size())),
                     b.begin() + long(std::min<uint64_t>(to, b.size())), [](uint8_t c) { return c == 0; });
}

// The built loader's sections end where its image does, and its file where
// its last section's bytes do: a size cut short would drop the loader's own
// data when the boot data is appended, and the firmware would start a loader
// without it.
void check_loader_sizes(const std::string &who, const Bytes &loader, const Pe_file &p) {
  // File data may be longer than the section's memory size as long as the surplus is zero padding.
  // With VirtualSize 0x1800 and raw size 0x2000, the bytes 0x1800 to 0x1fff of the section must
  // all be zero.
  for (const Pe_section &s : p.sections)
    if (s.raw_size > s.virtual_size &&
        !all_zero(loader, uint64_t(s.raw_pointer) + s.virtual_size, uint64_t(s.raw_pointer) + s.raw_size))
      throw Error(who + ": PE section '" + escaped(s.name) + "' has VirtualSize " + hex(s.virtual_size) +
                  ", below the " + hex(s.raw_size) + " bytes of its file data; its size was cut short");
  const Pe_section &last = p.sections.back();
  const uint64_t end = round_up(uint64_t(last.virtual_address) + last.memory_size(), p.section_alignment);
  if (p.size_of_image > end)
    throw Error(who + ": PE image size " + hex(p.size_of_image) + " reaches beyond its last section '" +
                escaped(last.name) + "' (ending at " + hex(end) + "); a section size was cut short");
  // Zero bytes behind the last section pass as padding. A last section without file data has no
  // file end to compare with, so the check is left out.
  const uint64_t file_end = uint64_t(last.raw_pointer) + last.raw_size;
  if (last.raw_size && !all_zero(loader, file_end, loader.size()))
    throw Error(who + ": the file holds data behind the " + hex(last.raw_size) + " bytes of its last section '" +
                escaped(last.name) + "'; its raw size was cut short");
}

void check_loader(const Build_request &r, const Pe_file &p) {
  const std::string who = escaped(r.loader_name);
  if (p.machine != pe::machine_aarch64)
    throw Error(who + ": PE machine " + hex(p.machine) + " is not AArch64 (0xaa64)");
  if (p.subsystem != pe::subsystem_efi_application)
    throw Error(who + ": PE subsystem " + std::to_string(p.subsystem) + " is not a UEFI application (10)");
  check_loader_sizes(who, r.loader, p);
}

// The section that the boot data extends: the last one in memory, whose raw
// data must also come last in the file.
size_t extended_section(const Pe_file &p) {
  size_t last = p.sections.size() - 1;  // sections are in ascending order
  // Sections without raw data take no room in the file, so their raw pointers do not matter. Any
  // other section stored behind the last one would be overwritten by the appended boot data.
  for (size_t i = 0; i < last; ++i)
    if (p.sections[i].raw_size && p.sections[i].raw_pointer >= p.sections[last].raw_pointer)
      throw Error("the last section in memory ('" + escaped(p.sections[last].name) +
                  "') is not the last one in the file; cannot extend it");
  return last;
}

// The end RVA (exclusive, not rounded) of the loader's own sections. Each counts with the larger
// of its two sizes, so the boot data starts behind both its memory and its file bytes.
uint64_t own_image_end(const Pe_file &p) {
  uint64_t end = 0;
  for (const Pe_section &s : p.sections)
    end = std::max<uint64_t>(end, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size));
  return end;
}

// Where one module's parts go. All positions but data_file are RVAs, and attrs is 0 for a module
// without attributes. The command line and the encoded list are kept, so that make_head() writes
// exactly the bytes whose sizes plan() counted.
struct Placed_module {
  uint64_t record, name, cmdline, md5_alt, md5, attrs, data;
  uint64_t data_file;  // file offset of the data
  std::string cmdline_text;
  Bytes attr_list;
};

// Where everything goes, from the request's sizes.
struct Layout {
  Pe_file pe;
  // The file offset of the image information header, and the index of the section that is
  // extended.
  size_t info = 0, data_index = 0;
  // RVAs; header is the module info header, appended the start of the boot data and appended_end
  // its page-rounded end.
  uint64_t image_end = 0, appended = 0, header = 0, loader_cmdline = 0, appended_end = 0;
  uint64_t strings_end = 0;
  Bytes image_attrs;
  uint64_t digest_value = 0;  // where the boot data digest's value goes
  std::vector<Placed_module> placed;
  // new_size becomes both the virtual and the raw size of the extended section.
  uint32_t new_size = 0, size_of_image = 0;
  // head_size is how much of the file's start is built in memory; file_size is the length of the
  // whole output.
  uint64_t file_size = 0, head_size = 0;
  uint64_t sbat_rva = 0, sbat_file = 0;
  uint32_t sbat_raw_size = 0;

  const Pe_section &data_section() const { return pe.sections[data_index]; }
  // Linear mapping of the extended section, also used past its old end because the section grows
  // to cover the boot data. With the section at RVA 0x3000 and raw pointer 0x2000, RVA 0x5010 maps
  // to 0x4010. An RVA below the section's start would wrap around.
  uint64_t file_of(uint64_t rva) const {
    return data_section().raw_pointer + (rva - data_section().virtual_address);
  }
};

// Needs appended_end and data_index, so it runs only after the boot data is laid out.
void plan_sbat(const Build_request &r, Layout &l) {
  for (const Pe_section &s : l.pe.sections)
    if (s.name == sbat_section_name) throw Error(escaped(r.loader_name) + " already has an .sbat section");
  if (r.sbat.size() > max_sbat_size)
    throw Error("the SBAT data is " + std::to_string(r.sbat.size()) + " bytes, more than 64 KiB");
  // The section table can grow by one entry only if that entry still fits in front of the headers'
  // end and of the first section data in the file; otherwise it would overwrite one of them.
  size_t entry_end = l.pe.section_table + (l.pe.sections.size() + 1) * pe::section_entry;
  size_t room = l.pe.size_of_headers;
  for (const Pe_section &s : l.pe.sections)
    if (s.raw_size) room = std::min<size_t>(room, s.raw_pointer);
  if (entry_end > room) throw Error(escaped(r.loader_name) + ": no room in the PE section table for an .sbat section");
  l.sbat_rva = round_up(l.appended_end, l.pe.section_alignment);
  l.sbat_file = l.file_of(l.sbat_rva);
  // Its file bytes reach the end of the image, which the file fills: no
  // byte of the file lies outside a section (sbsign hashes the sections and
  // takes what is left over for a gap).
  l.sbat_raw_size = uint32_t(round_up(r.sbat.size(), l.pe.section_alignment));  // a multiple of the file alignment
}

// The boot data digest goes first (its key sorts first), its value zeros
// until the strings it covers are all written.
std::vector<Attribute> with_digest_slot(const std::vector<Attribute> &attrs, bool digest) {
  std::vector<Attribute> out;
  // The placeholder has the final length, so the list's size and all positions behind it stay the
  // same when the digest replaces it.
  if (digest) out.push_back({boot_data_digest_key, std::string(boot_data_digest_length, '0')});
  for (const Attribute &a : attrs) {
    // Refused with the digest switched off as well, so a caller can never supply this attribute.
    if (a.key == boot_data_digest_key)
      throw Error(std::string("the image attribute ") + boot_data_digest_key + " is q9image's own");
    out.push_back(a);
  }
  return out;
}

// Offset of the first attribute's value in an encoded list: tag, marker byte, key length, value
// length, key, value. The marker gives the width of both length fields, where code 0 means 1 byte
// and code 1 means 2. With both codes 0 and a 9-byte key, the value starts 12 bytes behind the
// tag. The list must hold at least one attribute.
size_t first_value_offset(const Bytes &list) {
  const uint8_t marker = list[sizeof attr_tag];
  const unsigned kw = 1u << attr_key_width_code(marker), vw = 1u << attr_value_width_code(marker);
  return sizeof attr_tag + 1 + kw + vw + le_read(&list[sizeof attr_tag + 1], kw);
}

// The digest of the header, the records and their strings and attribute
// lists, into its attribute: the last bytes of the head to be written.
void put_boot_data_digest(Bytes &head, const Layout &l) {
  const uint8_t *header = &head[size_t(l.file_of(l.header))];
  // The end is worked out from the header as written and must agree with the layout; otherwise the
  // digest would cover another range than the one planned.
  const uint8_t *end = boot_data_end(header);
  if (end != &head[size_t(l.file_of(l.strings_end))])
    throw Error("internal error: the boot data digest would not cover the strings as laid out");
  char text[md5_text_size];
  // The digest's own value lies in the attribute list in front of the header, hence outside the
  // hashed range. The modules' MD5 texts lie inside it and must be in place by now.
  md5_text_of(header, size_t(end - header), text);
  // Copies the text without its NUL: the next byte already belongs to the rest of the attribute
  // list.
  memcpy(&head[size_t(l.file_of(l.digest_value))], text, boot_data_digest_length);
}

// Checks everything and computes the layout without writing anything, so a throw leaves no partial
// output. The same request gives the same layout each time, which build_image() relies on.
Layout plan(const Build_request &r, std::vector<std::string> &warnings) {
  if (r.loader.size() > max_loader_size)
    throw Error(escaped(r.loader_name) + " is " + std::to_string(r.loader.size()) +
                " bytes; a loader image above 64 MiB is not one");
  Layout l;
  // Parse errors do not name the loader, so its name is put in front.
  try {
    l.pe = parse_pe(r.loader);
  } catch (const Error &e) {
    throw Error(escaped(r.loader_name) + ": " + e.what());
  }
  check_loader(r, l.pe);
  l.info = find_image_info(r.loader, l.pe);
  // A filled image already carries boot data; appending to it again would treat that data as part
  // of the loader.
  if (le_read32(&r.loader[l.info + ii_fill_mark]) != 0)
    throw Error(escaped(r.loader_name) + " is already filled (its image information header is in use); "
                "build from the unfilled loader image");
  check_modules(r, warnings);
  l.data_index = extended_section(l.pe);
  const uint64_t data_va = l.data_section().virtual_address;

  // Positions, as RVAs: attribute list, header, records, the modules'
  // attribute lists, strings, then each module's data on its own pages.
  l.image_end = own_image_end(l.pe);
  l.appended = round_up(l.image_end, page_size);
  l.image_attrs = encode_attr_list(with_digest_slot(r.image_attrs, r.boot_data_digest));
  // Holds only because with_digest_slot() puts the digest first in the list.
  if (r.boot_data_digest) l.digest_value = l.appended + first_value_offset(l.image_attrs);
  l.header = round_up(l.appended + l.image_attrs.size(), 8);
  const size_t n = r.modules.size();
  // pos is the next free RVA from here on. The records form one array right behind the header, and
  // everything of variable length follows them.
  uint64_t pos = l.header + mod_header_size + mod_info_size * n;
  l.placed.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Placed_module &m = l.placed[i];
    m.record = l.header + mod_header_size + mod_info_size * i;
    // 0 stands for no list; a real one lies behind the header and so never has RVA 0.
    m.attrs = 0;
    if (!r.modules[i].attrs.empty()) {
      m.attr_list = encode_attr_list(r.modules[i].attrs);
      m.attrs = pos;
      pos += m.attr_list.size();
    }
  }
  l.loader_cmdline = pos;
  // The extra byte here and below is the terminating NUL that put_string() writes.
  pos += r.loader_cmdline.size() + 1;
  for (size_t i = 0; i < n; ++i) {
    const Module_input &in = r.modules[i];
    Placed_module &m = l.placed[i];
    m.cmdline_text = module_cmdline(in);
    m.name = pos;
    pos += in.name.size() + 1;
    m.cmdline = pos;
    pos += m.cmdline_text.size() + 1;
    m.md5_alt = pos;
    // MD5 texts have a fixed size, so all positions are known before any module has been read.
    pos += md5_text_size;
    m.md5 = pos;
    pos += md5_text_size;
  }
  const uint64_t strings_end = l.strings_end = pos;
  // Each module's data starts on a page of its own; the bytes between one module's end and the
  // next page belong to no module.
  for (size_t i = 0; i < n; ++i) {
    pos = round_up(pos, page_size);
    l.placed[i].data = pos;
    l.placed[i].data_file = l.file_of(pos);
    pos += r.modules[i].size();
  }
  l.appended_end = round_up(pos, page_size);
  // Tested in 64 bits before the value is narrowed to new_size.
  if (l.appended_end - data_va > 0xffffffffull)
    throw Error("the image would exceed the 4 GiB a PE section can describe");

  // The loader up to the end of its last section, then the boot data at the
  // file positions that section maps them to.
  l.new_size = uint32_t(round_up(l.appended_end - data_va, l.pe.file_alignment));
  // The ends of the image in memory and in the file. An .sbat section lies behind the boot data
  // and moves both.
  uint64_t image_top = l.appended_end;
  uint64_t file_top = l.data_section().raw_pointer + uint64_t(l.new_size);
  if (!r.sbat.empty()) {
    plan_sbat(r, l);
    image_top = l.sbat_rva + r.sbat.size();
    file_top = l.sbat_file + l.sbat_raw_size;
  }
  if (round_up(image_top, l.pe.section_alignment) > 0xffffffffull)
    throw Error("the image would exceed the 4 GiB a PE image can describe");
  l.size_of_image = uint32_t(round_up(image_top, l.pe.section_alignment));
  // The file is at least as long as the image in memory: if the sections end at 0x8000 in the file
  // and the image size is 0x9000, the file is made 0x9000 long.
  l.file_size = std::max<uint64_t>(file_top, l.size_of_image);
  // The head ends where the first module's data begins, so it includes the padding behind the
  // strings.
  l.head_size = n ? l.placed[0].data_file : l.file_of(strings_end);
  return l;
}

// Takes a file offset, not an RVA, and copies the terminating NUL along with the text.
void put_string(Bytes &head, uint64_t at, const std::string &s) { memcpy(&head[at], s.c_str(), s.size() + 1); }

// Loader bytes, headers, records and strings, the MD5 texts still zero.
Bytes make_head(const Build_request &r, const Layout &l) {
  // Starts as zeros, so padding and the MD5 texts still to come need no separate clearing.
  Bytes head(size_t(l.head_size), 0);
  const Pe_section &ds = l.data_section();
  // Takes over the loader's file only up to what loaded() counts in its last section; the boot
  // data goes behind that.
  size_t keep = std::min<size_t>(r.loader.size(), size_t(ds.raw_pointer) + ds.loaded());
  std::copy(r.loader.begin(), r.loader.begin() + long(keep), head.begin());
  // Turns an RVA into a pointer into head. Good only for what lies in front of the first module's
  // data, as the head ends there.
  auto at = [&](uint64_t rva) { return &head[size_t(l.file_of(rva))]; };

  memcpy(at(l.appended), l.image_attrs.data(), l.image_attrs.size());
  uint8_t *h = at(l.header);
  memcpy(h + mh_magic, modinfo_hdr_magic, magic_size);
  le_write32(h + mh_module_count, uint32_t(r.modules.size()));
  // Offsets in the header are relative to the header itself.
  le_write64(h + mh_cmdline_offset, l.loader_cmdline - l.header);
  le_write64(h + mh_first_module_offset, mod_header_size);
  put_string(head, l.file_of(l.loader_cmdline), r.loader_cmdline);
  const std::string empty = empty_md5();
  for (size_t i = 0; i < r.modules.size(); ++i) {
    const Module_input &in = r.modules[i];
    const Placed_module &m = l.placed[i];
    uint8_t *rec = at(m.record);
    memcpy(rec + mi_magic, modinfo_mod_magic, magic_size);
    le_write64(rec + mi_flags, in.type);
    // Offsets in a record are relative to that record, not to the header: a record at 0x6020 with
    // its data at 0x8000 stores 0x1fe0.
    le_write64(rec + mi_start_offset, m.data - m.record);
    le_write32(rec + mi_size, uint32_t(in.size()));
    le_write32(rec + mi_second_size, uint32_t(in.size()));
    le_write64(rec + mi_name_offset, m.name - m.record);
    le_write64(rec + mi_cmdline_offset, m.cmdline - m.record);
    le_write64(rec + mi_md5_alt_offset, m.md5_alt - m.record);
    le_write64(rec + mi_md5_offset, m.md5 - m.record);
    // 0 tells the reader that there is no attribute list.
    le_write64(rec + mi_attrs_offset, m.attrs ? m.attrs - m.record : 0);
    if (m.attrs) memcpy(at(m.attrs), m.attr_list.data(), m.attr_list.size());
    put_string(head, l.file_of(m.name), in.name);
    put_string(head, l.file_of(m.cmdline), m.cmdline_text);
    // This text does not depend on the module's data, so it can be written now; the one at md5 has
    // to wait for copy_modules().
    put_string(head, l.file_of(m.md5_alt), empty);
  }

  uint8_t *ii = &head[l.info];
  const uint64_t base = l.pe.image_base;
  le_write32(ii + ii_unnamed0, 0);
  le_write32(ii + ii_fill_mark, fill_mark_filled);
  le_write64(ii + ii_unnamed3, unnamed3_value);
  // The next three are addresses that include the PE's preferred image base, while the header and
  // attribute list positions further down are stored as plain RVAs.
  le_write64(ii + ii_image_start, base);
  le_write64(ii + ii_image_end, base + l.image_end);
  le_write64(ii + ii_appended_start, base + l.appended);
  le_write64(ii + ii_extra_address, 0);
  le_write64(ii + ii_modinfo_offset, l.header);
  le_write64(ii + ii_attrs_offset, l.appended);

  // Patches the loader's section table entry as copied into head. With equal sizes, the file backs
  // the whole section, including the boot data.
  le_write32(&head[ds.header_offset + pe::s_virtual_size], l.new_size);
  le_write32(&head[ds.header_offset + pe::s_raw_size], l.new_size);
  le_write32(&head[l.pe.optional_header + pe::opt_size_of_image], l.size_of_image);
  if (!r.sbat.empty()) {
    // The new entry goes right behind the last one, into the room plan_sbat() has checked.
    // Clearing it first also pads the name, which is copied without its NUL.
    uint8_t *e = &head[l.pe.section_table + l.pe.sections.size() * pe::section_entry];
    memset(e, 0, pe::section_entry);
    memcpy(e, sbat_section_name, sizeof sbat_section_name - 1);
    le_write32(e + pe::s_virtual_size, uint32_t(r.sbat.size()));
    le_write32(e + pe::s_virtual_address, uint32_t(l.sbat_rva));
    le_write32(e + pe::s_raw_size, l.sbat_raw_size);
    le_write32(e + pe::s_raw_pointer, uint32_t(l.sbat_file));
    le_write32(e + pe::s_characteristics, pe::initialized_data_read);
    // The COFF header sits directly in front of the optional header, so its section count is found
    // by stepping back from there.
    le_write16(&head[l.pe.optional_header - pe::coff_size + pe::n_sections], uint16_t(l.pe.sections.size() + 1));
  }
  return head;
}

// One module's pass: copied to its place, hashed, summed.
struct Module_pass {
  // The result of one module, written by the one thread that handles it. An empty error means
  // success.
  std::string md5;
  Pe_checksum sum{0};
  std::string error;
};

void copy_module(const Module_input &in, uint64_t to, Byte_sink &out, bool with_sum, Bytes &buffer,
                 Module_pass &pass) {
  Md5_state md5;
  md5_init(&md5);
  const uint64_t size = in.size();
  // Works in pieces of at most the buffer's size, the last one shorter: 10 bytes with a buffer of
  // 4 go as 4, 4 and 2. Data already in memory is passed on in place, without going through the
  // buffer.
  for (uint64_t off = 0; off < size;) {
    size_t n = size_t(std::min<uint64_t>(buffer.size(), size - off));
    const uint8_t *p;
    if (in.source) {
      in.source->read(off, buffer.data(), n);
      p = buffer.data();
    } else {
      p = in.data.data() + off;
    }
    md5_update(&md5, p, n);
    // The checksum gets the position in the output file, not the one in the module, because the
    // sums are later merged into one for the whole file.
    if (with_sum) pass.sum.add(to + off, p, n);
    out.write(to + off, p, n);
    off += n;
  }
  uint8_t d[md5_digest_size];
  md5_final(&md5, d);
  char text[md5_text_size];
  md5_text(d, text);
  pass.md5 = text;
}

// Spreads the modules over several threads. Their file ranges do not overlap and each thread fills
// only the passes entries it has taken, so no lock is needed here, but the sink must accept writes
// from several threads at once.
std::vector<Module_pass> copy_modules(const Build_request &r, const Layout &l, Byte_sink &out, bool with_sum,
                                      uint64_t checksum_field) {
  const size_t n = r.modules.size();
  std::vector<Module_pass> passes(n);
  // Each partial sum must know where the checksum field is, like the total it is later added to.
  for (Module_pass &p : passes) p.sum = Pe_checksum(checksum_field);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    Bytes buffer(stream_buffer_size);
    // next++ hands each index to exactly one thread. After a failure no further module is started,
    // while those already under way run on.
    for (size_t i; !failed && (i = next++) < n;) {
      try {
        copy_module(r.modules[i], l.placed[i].data_file, out, with_sum, buffer, passes[i]);
      } catch (const Error &e) {
        // An exception leaving a thread's function would end the program, so the error is kept as
        // text and thrown by the caller after the join.
        passes[i].error = module_culprit(r.modules[i], i) + ": " + e.what();
        failed = true;
      }
    }
  };
  // hardware_concurrency() may return 0, hence the minimum of 1. With 8 processors and 3 modules
  // at most 3 threads run, the caller being one of them.
  size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), n, max_stream_threads});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread &t : helpers) t.join();
  // Only after all threads have been joined is it safe to read the results. If several modules
  // failed, the one with the lowest index is reported.
  for (const Module_pass &p : passes)
    if (!p.error.empty()) throw Error(p.error);
  return passes;
}

}  // namespace

// Without arguments there is no trailing blank.
std::string module_cmdline(const Module_input &m) { return m.args.empty() ? m.name : m.name + " " + m.args; }

std::string module_name_problem(const std::string &name) {
  // As unsigned char, bytes from 128 up, such as those of UTF-8 names, are not taken for control
  // characters; a signed char would make them negative and so less than 32.
  for (unsigned char c : name) {
    if (c == 0) return "its name holds a NUL byte";
    if (c < 32 || c == 127) return "its name holds a control character";
    if (c == ' ') return "its name holds a blank (the kernel and the root task would take the rest for arguments)";
  }
  return "";
}

std::string module_culprit(const Module_input &m, size_t index) {
  return "module " + std::to_string(index) + " '" + escaped(m.name) + "'";
}

std::vector<Attribute> image_attributes(const Image_identity &id) {
  // Sorted by byte value, so capitals come before small letters; the digest that
  // with_digest_slot() puts in front ("q9i:BDmd5") therefore keeps the order. The modification
  // entries repeat the creation values.
  return {
      {"q9i:PT", id.platform},
      {"q9i:QEMUcmd", id.qemu_cmd},
      {"q9i:creation-date", id.creation_date},
      {"q9i:creation-host", id.creation_host},
      {"q9i:creation-name", id.creation_name},
      {"q9i:creation-user", id.creation_user},
      {"q9i:info-url", id.info_url},
      {"q9i:loadaddr", ""},
      {"q9i:modification-date", id.creation_date},
      {"q9i:modification-host", id.creation_host},
      {"q9i:modification-name", id.creation_name},
      {"q9i:modification-user", id.creation_user},
      {"q9i:rambase", ""},
      {"q9i:uefi", "y"},
  };
}

std::vector<std::string> write_image(const Build_request &r, Byte_sink &out) {
  std::vector<std::string> warnings;
  const Layout l = plan(r, warnings);
  Bytes head = make_head(r, l);
  const uint64_t field = l.pe.checksum_offset();
  // head still holds the loader's own checksum here. A loader with 0 in that field has none, and
  // the image then gets none either.
  const bool with_sum = le_read32(&head[field]) != 0;
  std::vector<Module_pass> passes = copy_modules(r, l, out, with_sum, field);
  // The order matters: the boot data digest covers these MD5 texts, and the checksum covers both.
  for (size_t i = 0; i < passes.size(); ++i) put_string(head, l.file_of(l.placed[i].md5), passes[i].md5);
  if (r.boot_data_digest) put_boot_data_digest(head, l);
  Pe_checksum sum(field);
  if (!r.sbat.empty()) {
    out.write(l.sbat_file, r.sbat.data(), r.sbat.size());
    sum.add(l.sbat_file, r.sbat.data(), r.sbat.size());
  }
  if (with_sum) {
    // The head is summed only now that its contents are final. The modules' partial sums can be
    // added in any order, whichever thread finished first.
    sum.add(0, head.data(), head.size());
    for (const Module_pass &p : passes) sum.add(p.sum);
    // The PE checksum includes the file's length, so it needs the final size, padding included.
    le_write32(&head[field], sum.value(l.file_size));
  }
  // Comes last, so when copying a module fails, no headers have been handed to the sink.
  out.write(0, head.data(), head.size());
  // Gaps between modules and the padding at the end are never written or summed, so the checksum
  // fits only if they read as zeros.
  out.finish(l.file_size);
  return warnings;
}

Build_result build_image(const Build_request &r) {
  Build_result result;
  Memory_sink sink(result.image);
  // The size is known only once the request is planned; the first write
  // past the end would be out of bounds, so the plan runs twice.
  std::vector<std::string> ignored;
  // The warnings of this first pass are dropped, since write_image() plans again and returns the
  // same ones.
  sink.reserve(plan(r, ignored).file_size);
  result.warnings = write_image(r, sink);
  return result;
}

}  // namespace q9image
