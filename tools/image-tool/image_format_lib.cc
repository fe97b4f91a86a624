/*
 * Builds and reads boot images: a PE32+ loader whose last section is extended by attribute lists,
 * a module information header, records, strings and module data. make_image checks the request,
 * settles positions as RVAs and only then writes bytes. build_image returns the complete result;
 * write_image may get only the part before the module data and streams the rest from the request.
 * read_image goes the other way, turning RVAs into file offsets through the section table and
 * checking digests, ranges and overlaps. Both directions rest on parse_pe and find_image_info, and
 * layout rules in one have a matching check in the other.
 */
#include "image_format_lib.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "md5.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"

namespace q9image {

using namespace boot_image;

namespace {

// Works for an alignment that is no power of two as well; round_up(0x1201, 0x200) is 0x1400. The
// alignment must not be 0, so values taken from the loader's header are raised to at least 1 by
// the caller.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Code c means a length field of 1 << c bytes: 255 gives code 0 and one byte, 256 gives code 1 and
// two bytes, and anything above 32 bits gives code 3 and eight bytes.
unsigned width_code(uint64_t v) {
  if (v <= 0xff) return 0;
  if (v <= 0xffff) return 1;
  if (v <= 0xffffffffu) return 2;
  return 3;
}

void append(Bytes &out, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  out.insert(out.end(), b, b + n);
}

// Lowest byte first: 0x1234 in two bytes becomes 34 12. Bits above the given width are dropped, so
// the width must come from width_code or be known to suffice.
void append_le(Bytes &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i, v >>= 8) out.push_back(uint8_t(v));
}

// A std::string can hold a NUL, but in the image a string ends at the first one, so such a text
// would be read back cut short.
bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

}  // namespace

// ---- attribute lists ----

Bytes encode_attr_list(const std::vector<Attribute> &attrs) {
  Bytes out(attr_tag, attr_tag + sizeof attr_tag);
  for (const Attribute &a : attrs) {
    unsigned k = width_code(a.key.size()), v = width_code(a.value.size());
    // The marker holds the key's width code in its low bits and the value's two bits higher. A
    // 5-byte key with a 300-byte value has the codes 0 and 1: one length byte, two length bytes,
    // then 305 bytes of text without NULs.
    out.push_back(uint8_t(attr_marker_bit | k | v << 2));
    append_le(out, a.key.size(), 1u << k);
    append_le(out, a.value.size(), 1u << v);
    append(out, a.key.data(), a.key.size());
    append(out, a.value.data(), a.value.size());
  }
  // A byte without the marker bit ends the list, so an empty list is the tag and this byte.
  out.push_back(0);
  return out;
}

std::vector<Attribute> decode_attr_list(const uint8_t *p, size_t avail, size_t *used) {
  if (avail < sizeof attr_tag || memcmp(p, attr_tag, sizeof attr_tag) != 0)
    throw Error("attribute list does not begin with \"ATTR\"");
  std::vector<Attribute> attrs;
  size_t pos = sizeof attr_tag;
  auto need = [&](uint64_t n) {
    // pos never passes avail, so the subtraction cannot wrap. Comparing the length with what is
    // left, instead of adding it to pos, also holds for a 64-bit length near the maximum.
    if (n > avail - pos) throw Error("attribute list runs past the end of the file");
  };
  for (;;) {
    need(1);
    uint8_t marker = p[pos];
    if (!(marker & attr_marker_bit)) break;
    unsigned kw = 1u << attr_key_width_code(marker), vw = 1u << attr_value_width_code(marker);
    // The checks go in steps because each size is known only after the bytes before it: marker,
    // both length fields, key, value.
    need(1 + kw + vw);
    uint64_t klen = le_read(p + pos + 1, kw), vlen = le_read(p + pos + 1 + kw, vw);
    pos += 1 + kw + vw;
    need(klen);
    Attribute a;
    a.key.assign(reinterpret_cast<const char *>(p + pos), size_t(klen));
    pos += size_t(klen);
    need(vlen);
    a.value.assign(reinterpret_cast<const char *>(p + pos), size_t(vlen));
    pos += size_t(vlen);
    attrs.push_back(a);
  }
  // pos still stands on the closing byte, which belongs to the list, hence the one more.
  if (used) *used = pos + 1;
  return attrs;
}

bool nodes_value_valid(const std::string &value, std::string *bad_item) {
  // An empty value has no items and is valid; data() is not null even then, so the loop below
  // would run once on an empty item.
  if (value.empty()) return true;
  const char *end = value.data() + value.size();
  for (const char *p = value.data(); p;) {
    Nodes_item item = nodes_item_at(p, end);
    uint32_t first, last;
    // Stops at the first item that does not parse and hands out its text, if the caller asked for
    // it.
    if (!parse_nodes_item(item, first, last)) {
      if (bad_item) bad_item->assign(item.text, item.length);
      return false;
    }
    p = item.next;
  }
  return true;
}

static const char *const type_names[8] = {"plain", "kernel", "pager", "roottask",
                                          "type4", "type5",  "type6", "type7"};

unsigned module_type_from_name(const std::string &name) {
  if (name == "module" || name == "plain") return Mod_plain;
  if (name == "kernel") return Mod_kernel;
  if (name == "pager" || name == "root-pager" || name == "rootpager") return Mod_pager0;
  if (name == "roottask" || name == "root-task") return Mod_roottask;
  // A digit counts only as the whole name, so "07" and "8" both end in the error.
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '7') return unsigned(name[0] - '0');
  throw Error("unknown module type '" + name +
              "' (kernel, pager, roottask, plain or a number 0 to 7)");
}

const char *module_type_name(unsigned type) { return type_names[type & 7]; }

// ---- PE32+ ----

namespace pe {
// Offsets count from different places: e_lfanew from the start of the file, n_sections and
// opt_header_size from the PE signature, the opt_ values from the optional header, and the s_
// values from a section's own table entry.
constexpr size_t e_lfanew = 0x3c;
constexpr size_t coff_size = 24;  // signature and file header
constexpr size_t n_sections = 6, opt_header_size = 20;
constexpr size_t opt_image_base = 24, opt_section_alignment = 32, opt_file_alignment = 36;
constexpr size_t opt_size_of_image = 56, opt_checksum = 64;
constexpr size_t section_entry = 40;
constexpr size_t s_virtual_size = 8, s_virtual_address = 12, s_raw_size = 16, s_raw_pointer = 20;
constexpr size_t s_characteristics = 36;
constexpr uint16_t pe32plus = 0x20b;
}  // namespace pe

Pe_file parse_pe(const Bytes &f) {
  // Has to be called with the end of a range before that range is read, so that a short file
  // throws instead of being read past its end.
  auto need = [&](size_t end, const char *what) {
    if (end > f.size()) throw Error(std::string("not a PE file: truncated ") + what);
  };
  need(0x40, "DOS header");
  if (f[0] != 'M' || f[1] != 'Z') throw Error("not a PE file: no \"MZ\" signature");
  size_t hdr = le_read32(&f[pe::e_lfanew]);
  need(hdr + pe::coff_size, "PE header");
  if (memcmp(&f[hdr], "PE\0\0", 4) != 0) throw Error("not a PE file: no \"PE\" signature");
  unsigned nsec = le_read16(&f[hdr + pe::n_sections]);
  size_t opt_size = le_read16(&f[hdr + pe::opt_header_size]);
  Pe_file p;
  p.optional_header = hdr + pe::coff_size;
  need(p.optional_header + opt_size, "optional header");
  // 64 + 4 is the end of the checksum field, the furthest one in the optional header that parsing
  // and building use.
  if (opt_size < 64 + 4 || le_read16(&f[p.optional_header]) != pe::pe32plus)
    throw Error("not a PE32+ image");
  p.section_alignment = le_read32(&f[p.optional_header + pe::opt_section_alignment]);
  p.file_alignment = le_read32(&f[p.optional_header + pe::opt_file_alignment]);
  p.size_of_image = le_read32(&f[p.optional_header + pe::opt_size_of_image]);
  // The table starts where the header's stated size ends, so loaders with a different number of
  // data directories are read correctly.
  size_t table = p.optional_header + opt_size;
  need(table + nsec * pe::section_entry, "section table");
  for (unsigned i = 0; i < nsec; ++i) {
    size_t e = table + i * pe::section_entry;
    Pe_section s;
    // The name field is eight bytes and has no NUL when the name fills it, so the length must be
    // limited.
    s.name.assign(reinterpret_cast<const char *>(&f[e]), strnlen(reinterpret_cast<const char *>(&f[e]), 8));
    s.virtual_size = le_read32(&f[e + pe::s_virtual_size]);
    s.virtual_address = le_read32(&f[e + pe::s_virtual_address]);
    s.raw_size = le_read32(&f[e + pe::s_raw_size]);
    s.raw_pointer = le_read32(&f[e + pe::s_raw_pointer]);
    s.characteristics = le_read32(&f[e + pe::s_characteristics]);
    // Kept so that make_image can change this section's sizes in place.
    s.header_offset = e;
    p.sections.push_back(s);
  }
  // extended_section and its callers take the first section without asking whether there is one.
  if (p.sections.empty()) throw Error("PE image has no sections");
  return p;
}

// Goes by the larger of the two sizes, the section's whole extent, whereas file_offset below goes
// by the smaller, the part that is both in the file and in memory.
const Pe_section *Pe_file::section_of(uint64_t rva) const {
  for (const Pe_section &s : sections)
    if (rva >= s.virtual_address && rva - s.virtual_address < std::max(s.virtual_size, s.raw_size))
      return &s;
  return nullptr;
}

// Example: a section at RVA 0x1000 with virtual size 0x300, raw size 0x200 and raw pointer 0x400.
// RVA 0x1100 with size 0x100 just fits and gives 0x500; size 0x101 does not. The size is compared
// with the remaining room, not added to the RVA, so a huge one cannot wrap round.
size_t Pe_file::file_offset(uint64_t rva, uint64_t size, size_t file_size) const {
  for (const Pe_section &s : sections) {
    uint64_t loaded = std::min(s.virtual_size, s.raw_size);
    if (rva < s.virtual_address || rva - s.virtual_address > loaded ||
        size > loaded - (rva - s.virtual_address))
      continue;
    uint64_t off = s.raw_pointer + (rva - s.virtual_address);
    // The section header promises bytes that the file does not have; leaving the loop leads to the
    // same error as finding no section.
    if (off + size > file_size) break;
    return size_t(off);
  }
  throw Error("range " + hex(rva) + "+" + hex(size) + " is not loaded from the file");
}

// Searches at every byte, with no alignment assumed, and only where a complete header still fits
// into the section's part of the file. Exactly one match is accepted, since with two it would be
// open which one to fill.
size_t find_image_info(const Bytes &f, const Pe_file &p) {
  std::vector<size_t> found;
  for (const Pe_section &s : p.sections) {
    size_t begin = s.raw_pointer, end = std::min<size_t>(f.size(), size_t(s.raw_pointer) + s.raw_size);
    for (size_t o = begin; o + image_info_size <= end; ++o)
      if (memcmp(&f[o], image_info_magic, magic_size) == 0) found.push_back(o);
  }
  if (found.empty())
    throw Error("no image information header (magic \"" + std::string(image_info_magic) +
                "\") in the loader's sections");
  if (found.size() > 1)
    throw Error("the image information magic occurs " + std::to_string(found.size()) + " times");
  return found[0];
}

// ---- building ----

std::vector<Attribute> image_attributes(const Image_identity &id) {
  // The order matters: extract compares an image's list with this one entry by entry. The
  // modification entries repeat the creation values.
  return {
      {"q9i:PT", "zynqmp"},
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

namespace {

std::string culprit(const Module_input &m, size_t i) {
  return "module " + std::to_string(i) + " '" + m.name + "'";
}

// Throws for what cannot be built, before any position is worked out; the order of kernel and
// other modules only earns a warning.
void check_request(const Build_request &r, Build_result &result) {
  if (r.modules.size() > max_modules)
    throw Error("too many modules: " + std::to_string(r.modules.size()) + " (at most " +
                std::to_string(max_modules) + ")");
  if (has_nul(r.loader_cmdline)) throw Error("the loader command line contains a NUL byte");
  long first_kernel = -1, first_elf = -1;
  for (size_t i = 0; i < r.modules.size(); ++i) {
    const Module_input &m = r.modules[i];
    if (m.type > 7) throw Error(culprit(m, i) + ": type " + std::to_string(m.type) + " is not 0 to 7");
    if (m.name.empty()) throw Error("module " + std::to_string(i) + " has no name");
    if (has_nul(m.name) || has_nul(m.args)) throw Error(culprit(m, i) + ": NUL byte in name or arguments");
    if (m.data.empty()) throw Error(culprit(m, i) + " is empty (0 bytes); the loader would stop on it");
    if (m.data.size() > 0xffffffffull)
      throw Error(culprit(m, i) + " is " + std::to_string(m.data.size()) +
                  " bytes, more than the record's 32-bit size field holds");
    for (const Attribute &a : m.attrs) {
      if (has_nul(a.key) || has_nul(a.value))
        throw Error(culprit(m, i) + ": NUL byte in attribute '" + a.key.c_str() + "'");
      std::string bad;
      if (a.key == nodes_key && !nodes_value_valid(a.value, &bad))
        throw Error(culprit(m, i) + ": invalid \"nodes\" value '" + a.value + "' (item '" + bad +
                    "'); items are N or N-M separated by ':'");
    }
    if (m.type == Mod_kernel && first_kernel < 0) first_kernel = long(i);
    if ((m.type == Mod_kernel || m.type == Mod_pager0 || m.type == Mod_roottask) && first_elf < 0)
      first_elf = long(i);
  }
  if (first_kernel < 0) throw Error("no kernel module");
  // A kernel sets first_elf too, so once there is a kernel, first_elf is valid and not behind it.
  // With a roottask as record 0 and the kernel as record 1 the two differ, and the warning names
  // record 0.
  if (first_elf != first_kernel) {
    const Module_input &m = r.modules[size_t(first_elf)];
    result.warnings.push_back("the kernel (record " + std::to_string(first_kernel) + ") comes after " +
                              module_type_name(m.type) + " " + culprit(m, size_t(first_elf)) +
                              "; the loader takes the kernel command line from the first of them");
  }
}

// The section that the boot data extends: the last one in memory, whose raw
// data must also come last in the file.
const Pe_section &extended_section(const Pe_file &p) {
  const Pe_section *last = &p.sections[0];
  for (const Pe_section &s : p.sections)
    if (s.virtual_address > last->virtual_address) last = &s;
  // Growing the last section would run over raw data that lies behind it in the file. Sections
  // without raw data occupy no file bytes, so their pointers are not looked at.
  for (const Pe_section &s : p.sections)
    if (&s != last && s.raw_size && s.raw_pointer >= last->raw_pointer)
      throw Error("the last section in memory ('" + last->name +
                  "') is not the last one in the file; cannot extend it");
  return *last;
}

// Takes the larger size because a section's memory can go on past its file data as a zero-filled
// tail, and boot data placed before that end would overlap it. The sum is done in 64 bits so that
// it cannot wrap.
uint64_t own_image_end(const Pe_file &p) {
  uint64_t end = 0;
  for (const Pe_section &s : p.sections)
    end = std::max<uint64_t>(end, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.raw_size));
  return end;
}

// PE checksum: 16-bit one's-complement-style sum of the file with the
// checksum field taken as 0, plus the file length.
uint32_t pe_checksum(const Bytes &f, size_t checksum_offset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    if (i == checksum_offset || i == checksum_offset + 2) continue;
    // In a file of odd length the last byte is paired with a 0.
    uint32_t w = f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
    sum += w;
    // Adds the carry back in at once: 0xffff + 2 is 0x10001 and becomes 2. The file length joins
    // after the folding and is not folded itself.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return uint32_t(sum + f.size());
}

// The positions, as RVAs, that the first half of make_image settles and the second half writes to.
// attrs is 0 for a module without attributes. The texts and the list are kept because their
// lengths are already part of the layout.
struct Placed_module {
  uint64_t record, name, cmdline, md5_alt, md5, attrs, data;
  std::string cmdline_text, md5_text;
  Bytes attr_list;
};

// The modules' MD5 texts, computed side by side: hashing is most of the
// work of building an image from large modules.
std::vector<std::string> module_digests(const std::vector<Module_input> &modules) {
  std::vector<std::string> digests(modules.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter gives each index to one thread only, and each thread writes just that
    // element of a vector that no longer grows, so no lock is needed.
    for (size_t i; (i = next++) < modules.size();) digests[i] = md5_hex(modules[i].data.data(), modules[i].data.size());
  };
  // hardware_concurrency may return 0, hence the lower bound of 1. The calling thread does its
  // share too, so one helper fewer is started, and never more threads than modules.
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), modules.size());
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread &t : helpers) t.join();
  return digests;
}

// The image as build_image makes it; when whole is false (and no PE checksum
// needs the whole file), head.image stops where the first module's data
// begins, and the writer adds the data from the request.
struct Image_parts {
  Build_result head;
  std::vector<size_t> data_offsets;  // file offset of each module's data
  size_t file_size = 0;
};

// Settles the positions in file order (image attributes, header, records, module attributes,
// loader command line, strings, data) and then writes to them. A change of a size in the first
// half needs the same change in the second, or parts overlap.
Image_parts make_image(const Build_request &r, bool whole) {
  Image_parts parts;
  Build_result &result = parts.head;
  Pe_file p = parse_pe(r.loader);
  size_t info = find_image_info(r.loader, p);
  if (le_read32(&r.loader[info + ii_fill_mark]) != 0)
    throw Error(r.loader_name + " is already filled (its image information header is in use); "
                "build from the unfilled loader image");
  check_request(r, result);
  const Pe_section &data_section = extended_section(p);
  uint64_t image_base = le_read64(&r.loader[p.optional_header + pe::opt_image_base]);

  // Positions, as RVAs.
  const uint64_t image_end = own_image_end(p);
  const uint64_t appended = round_up(image_end, page_size);
  Bytes image_attrs = encode_attr_list(r.image_attrs);
  // read_image refuses a module information header that is not 8-byte aligned.
  const uint64_t header = round_up(appended + image_attrs.size(), 8);
  const size_t n = r.modules.size();
  uint64_t pos = header + mod_header_size + mod_info_size * n;

  std::vector<Placed_module> placed(n);
  for (size_t i = 0; i < n; ++i) {
    Placed_module &m = placed[i];
    m.record = header + mod_header_size + mod_info_size * i;
    m.attrs = 0;
    // The lists go before the strings because read_image wants them to end no later than the last
    // string does.
    if (!r.modules[i].attrs.empty()) {
      m.attr_list = encode_attr_list(r.modules[i].attrs);
      m.attrs = pos;
      pos += m.attr_list.size();
    }
  }
  const uint64_t loader_cmdline = pos;
  // The extra byte here and for the strings below is the closing NUL that put_string copies.
  pos += r.loader_cmdline.size() + 1;
  const std::string empty_md5 = md5_hex("", 0);
  std::vector<std::string> digests = module_digests(r.modules);
  for (size_t i = 0; i < n; ++i) {
    const Module_input &in = r.modules[i];
    Placed_module &m = placed[i];
    m.cmdline_text = in.args.empty() ? in.name : in.name + " " + in.args;
    m.md5_text = digests[i];
    m.name = pos;
    pos += in.name.size() + 1;
    m.cmdline = pos;
    pos += m.cmdline_text.size() + 1;
    m.md5_alt = pos;
    pos += empty_md5.size() + 1;
    m.md5 = pos;
    pos += m.md5_text.size() + 1;
  }
  for (size_t i = 0; i < n; ++i) {
    // Each module's data starts on a page boundary, so there may be a gap of zeros after the
    // module before it.
    pos = round_up(pos, page_size);
    placed[i].data = pos;
    pos += r.modules[i].data.size();
  }
  const uint64_t appended_end = round_up(pos, page_size);
  // Tested in 64 bits, ahead of the narrowing to the 32-bit sizes below.
  if (appended_end - data_section.virtual_address > 0xffffffffull)
    throw Error("the image would exceed the 4 GiB a PE section can describe");

  // The new file: the loader up to the end of its last section, then the
  // boot data at the file positions that section maps them to.
  uint32_t new_size = uint32_t(round_up(appended_end - data_section.virtual_address,
                                        std::max<uint32_t>(p.file_alignment, 1)));
  uint32_t size_of_image = uint32_t(round_up(appended_end, std::max<uint32_t>(p.section_alignment, 1)));
  // When the section's raw pointer is lower than its RVA, the section ends in the file before
  // size_of_image is reached; the larger value fills the difference with zeros.
  size_t file_size = std::max<size_t>(size_t(data_section.raw_pointer) + new_size, size_of_image);
  size_t checksum = p.optional_header + pe::opt_checksum;
  // A checksum of 0 means the loader carries none, and it then stays 0 in the image.
  if (le_read32(&r.loader[checksum]) != 0) whole = true;
  for (size_t i = 0; i < n; ++i)
    parts.data_offsets.push_back(data_section.raw_pointer + (placed[i].data - data_section.virtual_address));
  parts.file_size = file_size;
  Bytes &out = result.image;
  out.assign(whole || n == 0 ? file_size : parts.data_offsets[0], 0);
  // Keeps only what is both in the file and in the section's memory. With raw size 0x400 and
  // virtual size 0x320, the last 0xe0 bytes are padding and are left as zeros, as is anything the
  // loader file has after the section.
  size_t keep = std::min<size_t>(r.loader.size(), size_t(data_section.raw_pointer) +
                                                     std::min(data_section.raw_size, data_section.virtual_size));
  std::copy(r.loader.begin(), r.loader.begin() + long(keep), out.begin());
  // Good only for RVAs in the extended section and, when whole is false, below the first module's
  // data. The pointers stay valid because out is not resized after this.
  auto at = [&](uint64_t rva) -> uint8_t * {
    return &out[data_section.raw_pointer + (rva - data_section.virtual_address)];
  };
  auto put = [&](uint64_t rva, const void *src, size_t size) { memcpy(at(rva), src, size); };
  auto put_string = [&](uint64_t rva, const std::string &s) { put(rva, s.c_str(), s.size() + 1); };

  put(appended, image_attrs.data(), image_attrs.size());
  memcpy(at(header) + mh_magic, modinfo_hdr_magic, magic_size);
  le_write32(at(header) + mh_module_count, uint32_t(n));
  // Offsets in this header count from the header, and those in a record from that record, which is
  // how read_image adds them up.
  le_write64(at(header) + mh_cmdline_offset, loader_cmdline - header);
  le_write64(at(header) + mh_first_module_offset, mod_header_size);
  put_string(loader_cmdline, r.loader_cmdline);
  for (size_t i = 0; i < n; ++i) {
    const Module_input &in = r.modules[i];
    const Placed_module &m = placed[i];
    uint8_t *rec = at(m.record);
    memcpy(rec + mi_magic, modinfo_mod_magic, magic_size);
    le_write64(rec + mi_flags, in.type);
    // A record at RVA 0x6040 with its data at 0x9000 gets the offset 0x2fc0.
    le_write64(rec + mi_start_offset, m.data - m.record);
    le_write32(rec + mi_size, uint32_t(in.data.size()));
    le_write32(rec + mi_second_size, uint32_t(in.data.size()));
    le_write64(rec + mi_name_offset, m.name - m.record);
    le_write64(rec + mi_cmdline_offset, m.cmdline - m.record);
    le_write64(rec + mi_md5_alt_offset, m.md5_alt - m.record);
    le_write64(rec + mi_md5_offset, m.md5 - m.record);
    le_write64(rec + mi_attrs_offset, m.attrs ? m.attrs - m.record : 0);
    if (m.attrs) put(m.attrs, m.attr_list.data(), m.attr_list.size());
    put_string(m.name, in.name);
    put_string(m.cmdline, m.cmdline_text);
    put_string(m.md5_alt, empty_md5);
    put_string(m.md5, m.md5_text);
    // Without whole, out ends where the first module's data would begin, so copying would write
    // past the buffer.
    if (whole) put(m.data, in.data.data(), in.data.size());
  }

  // The loader's bytes were copied without moving them, so the offset found in the loader holds in
  // the image too.
  uint8_t *ii = &out[info];
  le_write32(ii + ii_unnamed0, 0);
  le_write32(ii + ii_fill_mark, fill_mark_filled);
  le_write64(ii + ii_unnamed3, unnamed3_value);
  // These fields hold addresses with the image base added, while the last two stay plain RVAs;
  // read_image uses them as such.
  le_write64(ii + ii_image_start, image_base);
  le_write64(ii + ii_image_end, image_base + image_end);
  le_write64(ii + ii_appended_start, image_base + appended);
  le_write64(ii + ii_extra_address, 0);
  le_write64(ii + ii_modinfo_offset, header);
  le_write64(ii + ii_attrs_offset, appended);

  // Both sizes become the same, so the whole extended section comes from the file. What was a
  // zero-filled tail in memory is now real zeros in the file.
  le_write32(&out[data_section.header_offset + pe::s_virtual_size], new_size);
  le_write32(&out[data_section.header_offset + pe::s_raw_size], new_size);
  le_write32(&out[p.optional_header + pe::opt_size_of_image], size_of_image);
  // Must come last, because the sum covers the fields written above. The field still holds the
  // loader's value here, so a nonzero one means that whole was set and out is the complete file.
  if (le_read32(&out[checksum]) != 0) le_write32(&out[checksum], pe_checksum(out, checksum));
  return parts;
}

}  // namespace

Build_result build_image(const Build_request &r) { return make_image(r, true).head; }

// Gives the same bytes as build_image without a second copy of the module data in memory, unless a
// checksum forces one. fwrite may only fill the stream's buffer, so the caller still has to check
// the flush or close.
std::vector<std::string> write_image(const Build_request &r, FILE *out) {
  Image_parts parts = make_image(r, false);
  auto put = [&](const void *p, size_t size) {
    if (fwrite(p, 1, size, out) != size) throw Error(std::string("cannot write the image: ") + strerror(errno));
  };
  static const uint8_t zeros[65536] = {};
  auto pad_to = [&](size_t end, size_t at) {
    // at is the file position reached so far; nothing is written if it is already at end. A gap of
    // 150000 bytes goes out as 65536, 65536 and 18928.
    for (; at < end; at += std::min(end - at, sizeof zeros)) put(zeros, std::min(end - at, sizeof zeros));
  };
  const Bytes &head = parts.head.image;
  put(head.data(), head.size());
  // A head as long as the file already contains the modules, and they must not be written twice.
  // Otherwise it stops at the first module's offset, so that module's data follows directly.
  if (head.size() < parts.file_size) {
    for (size_t i = 0; i < r.modules.size(); ++i) {
      const Bytes &d = r.modules[i].data;
      put(d.data(), d.size());
      size_t next = i + 1 < r.modules.size() ? parts.data_offsets[i + 1] : parts.file_size;
      pad_to(next, parts.data_offsets[i] + d.size());
    }
  }
  return parts.head.warnings;
}

// Makes a loader with one section whose raw pointer equals its RVA, so file offsets and RVAs
// agree. info_offset_in_data must leave room for the whole information header within data_size
// rounded up to 0x200, or find_image_info will not find it.
Bytes synthetic_loader(uint32_t data_size, uint32_t info_offset_in_data) {
  // 112 bytes of fixed fields and 16 data directories of 8 bytes make an optional header of 240,
  // so the section table starts at 64 + 24 + 240 = 328.
  const uint32_t hdr = 0x40, opt = hdr + 24, opt_size = 112 + 16 * 8, table = opt + opt_size;
  // A data_size of 0x250 gives raw 0x400 and a file of 0x1400 bytes.
  const uint32_t data_va = 0x1000, raw = uint32_t(round_up(data_size, 0x200));
  Bytes f(data_va + raw, 0);
  f[0] = 'M';
  f[1] = 'Z';
  le_write32(&f[pe::e_lfanew], hdr);
  memcpy(&f[hdr], "PE\0\0", 4);
  le_write16(&f[hdr + 4], 0xaa64);  // AArch64
  le_write16(&f[hdr + pe::n_sections], 1);
  le_write16(&f[hdr + pe::opt_header_size], uint16_t(opt_size));
  le_write16(&f[hdr + 22], 0x0206);  // executable, line numbers stripped, debug stripped
  le_write16(&f[opt], pe::pe32plus);
  le_write32(&f[opt + 16], data_va);  // entry point
  le_write32(&f[opt + pe::opt_section_alignment], 0x1000);
  le_write32(&f[opt + pe::opt_file_alignment], 0x200);
  le_write32(&f[opt + pe::opt_size_of_image], uint32_t(round_up(data_va + data_size, 0x1000)));
  le_write32(&f[opt + 60], data_va);  // size of headers
  le_write16(&f[opt + 68], 10);       // EFI application
  le_write32(&f[opt + 108], 16);      // data directories
  memcpy(&f[table], ".data", 5);
  le_write32(&f[table + pe::s_virtual_size], data_size);
  le_write32(&f[table + pe::s_virtual_address], data_va);
  le_write32(&f[table + pe::s_raw_size], raw);
  le_write32(&f[table + pe::s_raw_pointer], data_va);
  le_write32(&f[table + pe::s_characteristics], 0xc0000040);  // initialised data, read, write
  // Only the magic is set; the fill mark stays 0, which is what make_image takes as an unfilled
  // loader.
  memcpy(&f[data_va + info_offset_in_data], image_info_magic, magic_size);
  return f;
}

// ---- reading ----

namespace {

// Holds references only, so the file's bytes and the parsed headers must outlive it.
struct Reader {
  const Bytes &f;
  const Pe_file &p;

  // Turns an RVA range into a file offset and puts the name of the part in front of the error,
  // which by itself gives only the range.
  size_t offset(uint64_t rva, uint64_t size, const std::string &what) const {
    try {
      return p.file_offset(rva, size, f.size());
    } catch (const Error &e) {
      throw Error(what + ": " + e.what());
    }
  }

  // A NUL-terminated string at rva; returns it and sets end to one past its NUL.
  std::string string_at(uint64_t rva, const std::string &what, uint64_t *end) const {
    size_t off = offset(rva, 1, what);
    // Finds a section, because offset has just found one that holds this byte.
    const Pe_section *s = p.section_of(rva);
    // The search for the NUL stops at the end of the section's loaded part, so an unclosed string
    // is an error and does not run on into other data.
    size_t limit = std::min<size_t>(f.size(), size_t(s->raw_pointer) + std::min(s->raw_size, s->virtual_size));
    const void *nul = memchr(&f[off], 0, limit - off);
    if (!nul) throw Error(what + ": string at " + hex(rva) + " has no NUL within the file");
    size_t len = size_t(static_cast<const uint8_t *>(nul) - &f[off]);
    if (end) *end = rva + len + 1;
    return std::string(reinterpret_cast<const char *>(&f[off]), len);
  }
};

bool is_md5_text(const std::string &s) {
  // Only lower case will do, because the text is compared with md5_hex's character by character.
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Follows the offsets from the information header to the module header, the records and their
// strings and data, and throws at the first thing that does not hold. Checks between records come
// last, when all of them are known.
Image_contents read_image(const Bytes &f) {
  Pe_file p = parse_pe(f);
  Image_contents c{};
  c.info_file_offset = find_image_info(f, p);
  const uint8_t *ii = &f[c.info_file_offset];
  c.fill_mark = le_read32(ii + ii_fill_mark);
  c.image_start = le_read64(ii + ii_image_start);
  c.image_end = le_read64(ii + ii_image_end);
  c.appended_start = le_read64(ii + ii_appended_start);
  c.extra_address = le_read64(ii + ii_extra_address);
  c.modinfo_offset = le_read64(ii + ii_modinfo_offset);
  c.attrs_offset = le_read64(ii + ii_attrs_offset);
  if (c.fill_mark == 0 || c.modinfo_offset == 0)
    throw Error("the image information header is not filled: no boot data in this image");
  if (c.image_end - c.image_start == 0 || c.appended_start - c.image_start == 0)
    throw Error("the image information header has no image end or appended start");
  if (c.modinfo_offset % 8)
    throw Error("the module information header at " + hex(c.modinfo_offset) + " is not 8-byte aligned");

  Reader rd{f, p};
  const uint64_t h = c.modinfo_offset;
  size_t ho = rd.offset(h, mod_header_size, "module information header");
  if (memcmp(&f[ho], modinfo_hdr_magic, magic_size) != 0)
    throw Error("no module information header magic at " + hex(h));
  const uint32_t n = le_read32(&f[ho + mh_module_count]);
  if (n > max_modules) throw Error(std::to_string(n) + " modules, more than the loader can sort (256)");
  const uint64_t first = h + le_read64(&f[ho + mh_first_module_offset]);
  uint64_t strings_end = 0;
  // Also gives strings_end its first value; the records' strings can only move it up.
  c.loader_cmdline = rd.string_at(h + le_read64(&f[ho + mh_cmdline_offset]), "loader command line", &strings_end);

  if (c.attrs_offset) {
    // Only the four bytes of the tag are checked here; decode_attr_list guards the rest against
    // the end of the file.
    size_t ao = rd.offset(c.attrs_offset, 4, "image attribute list");
    c.image_attrs = decode_attr_list(&f[ao], f.size() - ao, nullptr);
  }

  for (uint32_t i = 0; i < n; ++i) {
    Module_record m{};
    m.index = i;
    m.record_rva = first + mod_info_size * i;
    std::string what = "record " + std::to_string(i);
    size_t ro = rd.offset(m.record_rva, mod_info_size, what);
    const uint8_t *rec = &f[ro];
    if (memcmp(rec, modinfo_mod_magic, magic_size) != 0) throw Error(what + ": no record magic");
    m.flags = le_read64(rec + mi_flags);
    m.start_offset = int64_t(le_read64(rec + mi_start_offset));
    m.size = le_read32(rec + mi_size);
    m.second_size = le_read32(rec + mi_second_size);
    auto str = [&](size_t field, const char *name) {
      uint64_t end;
      std::string s = rd.string_at(m.record_rva + le_read64(rec + field), what + " " + name, &end);
      // The highest string end marks the end of the module information area for the checks after
      // this loop.
      strings_end = std::max(strings_end, end);
      return s;
    };
    m.name = str(mi_name_offset, "name");
    m.cmdline = str(mi_cmdline_offset, "command line");
    m.md5_alt = str(mi_md5_alt_offset, "second MD5");
    m.md5 = str(mi_md5_offset, "MD5");
    what += " ('" + m.name + "')";
    if (m.size == 0) throw Error(what + ": size 0; the loader would stop on it");
    if (m.second_size != m.size) throw Error(what + ": second size differs from the size");
    // The offset is signed and the sum wraps in 64 bits, so data before its record works too:
    // record 0x6000 with offset -0x1000 gives 0x5000.
    m.data_rva = m.record_rva + uint64_t(m.start_offset);
    // Must come before the digest, which reads m.size bytes from this offset.
    m.data_file_offset = rd.offset(m.data_rva, m.size, what + " data");
    if (!is_md5_text(m.md5)) throw Error(what + ": MD5 text '" + m.md5 + "' is not 32 lower-case hex digits");
    std::string actual = md5_hex(&f[m.data_file_offset], m.size);
    if (actual != m.md5) throw Error(what + ": MD5 mismatch: record says " + m.md5 + ", data has " + actual);
    if (m.md5_alt != md5_hex("", 0)) throw Error(what + ": second MD5 text is not the digest of empty input");
    uint64_t ao = le_read64(rec + mi_attrs_offset);
    if (ao) {
      m.attrs_rva = m.record_rva + ao;
      size_t off = rd.offset(m.attrs_rva, 4, what + " attribute list");
      // A target without the tag is no error: attrs_rva stays set, but has_attrs stays false and
      // the checks below pass over it.
      if (memcmp(&f[off], attr_tag, sizeof attr_tag) == 0) {
        m.has_attrs = true;
        m.attrs = decode_attr_list(&f[off], f.size() - off, nullptr);
      }
    }
    c.modules.push_back(m);
  }
  c.strings_end_rva = strings_end;

  // What the loader relies on: attribute lists inside the protected area,
  // module data apart from each other and from that area.
  for (const Module_record &m : c.modules) {
    // Needs a second pass because strings_end is final only after the last record. The list is
    // decoded again just to learn its length.
    if (m.has_attrs) {
      size_t off = rd.offset(m.attrs_rva, 4, "attribute list");
      size_t used = 0;
      decode_attr_list(&f[off], f.size() - off, &used);
      if (m.attrs_rva < h || m.attrs_rva + used > strings_end)
        throw Error("record " + std::to_string(m.index) +
                    ": attribute list lies outside the module information area");
    }
    // Ranges include their start but not their end. With the area from 0x5000 to 0x5400, data at
    // 0x5400 passes, while data at 0x53ff overlaps.
    if (m.data_rva < strings_end && h < m.data_rva + m.size)
      throw Error("record " + std::to_string(m.index) + ": data overlaps the module information");
    // Compares each pair, in both orders; max_modules keeps the number of rounds small.
    for (const Module_record &o : c.modules)
      if (&o != &m && m.data_rva < o.data_rva + o.size && o.data_rva < m.data_rva + m.size)
        throw Error("records " + std::to_string(m.index) + " and " + std::to_string(o.index) +
                    ": module data overlap");
  }
  return c;
}

}  // namespace q9image
