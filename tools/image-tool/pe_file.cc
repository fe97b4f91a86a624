/*
 * Reads a PE32+ image's headers into a Pe_file and refuses a layout that later steps could not
 * rely on. parse_pe reads the headers front to back, each located by the one before, then checks
 * alignments, sections and header size. The resulting section list drives the rest:
 * section_holding and file_offset turn memory addresses into file positions, and find_magic scans
 * the sections' file bytes for the image information header and the platform tag.
 */
#include "pe_file.h"

#include <string.h>

#include <algorithm>

#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"

namespace q9image {

namespace {

// Clearing the lowest set bit of a power of two leaves 0: 0x200 & 0x1ff is 0, but 0x300 & 0x2ff is
// 0x200. Zero itself is refused.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Offsets and sizes taken from the file pass through here before they are used.
Bytes read_range(const Byte_source &f, uint64_t offset, size_t size, const char *what) {
  // The offset is compared first, so the subtraction cannot wrap, and no sum is formed that could
  // overflow.
  if (offset > f.size() || size > f.size() - offset)
    throw Error(std::string("not a PE file: truncated ") + what);
  Bytes b(size);
  f.read(offset, b.data(), size);
  return b;
}

// Has to run before check_sections, which divides by the section alignment; a value of 0 is
// refused here.
void check_alignments(const Pe_file &p) {
  auto in_range = [](uint32_t a) { return power_of_two(a) && a >= pe::min_alignment && a <= pe::max_alignment; };
  if (!in_range(p.file_alignment))
    throw Error("PE file alignment " + hex(p.file_alignment) + " is not a power of two from " +
                hex(pe::min_alignment) + " to " + hex(pe::max_alignment));
  if (!in_range(p.section_alignment) || p.section_alignment < p.file_alignment)
    throw Error("PE section alignment " + hex(p.section_alignment) + " is not a power of two from the file alignment " +
                hex(p.file_alignment) + " to " + hex(pe::max_alignment));
}

// Each section's file bytes inside the file, the sections in ascending
// order in memory without overlap, all of them inside SizeOfImage.
void check_sections(const Pe_file &p, uint64_t file_size) {
  for (size_t i = 0; i < p.sections.size(); ++i) {
    const Pe_section &s = p.sections[i];
    std::string what = "PE section " + std::to_string(i) + " '" + escaped(s.name) + "'";
    if (s.virtual_size == 0) throw Error(what + " has VirtualSize 0: it would occupy no memory");
    // A section without file bytes may carry any raw pointer, so the pointer is tested only when
    // raw_size is not 0.
    if (s.raw_size && (s.raw_pointer > file_size || s.raw_size > file_size - s.raw_pointer))
      throw Error(what + ": its file bytes " + hex(s.raw_pointer) + " to " +
                  hex(uint64_t(s.raw_pointer) + s.raw_size) + " do not lie in the file (" +
                  std::to_string(file_size) + " bytes)");
    if (s.virtual_address % p.section_alignment)
      throw Error(what + ": address " + hex(s.virtual_address) + " is not a multiple of the section alignment " +
                  hex(p.section_alignment));
    // Computed in 64 bits: an address of 0xfffff000 plus 0x2000 gives 0x100001000 instead of
    // wrapping to a small value that would pass.
    uint64_t end = uint64_t(s.virtual_address) + s.memory_size();
    if (end > p.size_of_image)
      throw Error(what + " ends at " + hex(end) + ", beyond the image size " + hex(p.size_of_image));
    // Comparing neighbours is enough: when each section ends at or before the start of the next,
    // the whole list is in order and free of overlap.
    if (i + 1 < p.sections.size() && end > p.sections[i + 1].virtual_address)
      throw Error(what + " and section " + std::to_string(i + 1) + " '" + escaped(p.sections[i + 1].name) +
                  "' overlap in memory or are out of order");
  }
}

// The headers are loaded at the image's start: they hold the section table
// and end before the first section, in the file and in memory.
void check_headers_size(const Pe_file &p, uint64_t file_size) {
  uint64_t table_end = p.section_table + p.sections.size() * pe::section_entry;
  // The highest offset at which the headers may end; the loop lowers it to the nearest section
  // start in memory or in the file.
  uint64_t room = std::min<uint64_t>(file_size, p.size_of_image);
  for (const Pe_section &s : p.sections) {
    room = std::min<uint64_t>(room, s.virtual_address);
    // The raw pointer of a section without file bytes says nothing about the layout and must not
    // lower the limit.
    if (s.raw_size) room = std::min<uint64_t>(room, s.raw_pointer);
  }
  if (p.size_of_headers < table_end || p.size_of_headers > room)
    throw Error("PE SizeOfHeaders " + hex(p.size_of_headers) + " is not from the end of the section table (" +
                hex(table_end) + ") to the first section (" + hex(room) + ")");
}

}  // namespace

Pe_file parse_pe(const Byte_source &f) {
  Bytes dos = read_range(f, 0, 0x40, "DOS header");
  if (dos[0] != 'M' || dos[1] != 'Z') throw Error("not a PE file: no \"MZ\" signature");
  // Any 32-bit value may stand here; read_range refuses one that leads outside the file.
  size_t hdr = le_read32(&dos[pe::e_lfanew]);
  Bytes coff = read_range(f, hdr, pe::coff_size, "PE header");
  if (memcmp(coff.data(), "PE\0\0", 4) != 0) throw Error("not a PE file: no \"PE\" signature");
  unsigned nsec = le_read16(&coff[pe::n_sections]);
  size_t opt_size = le_read16(&coff[pe::opt_header_size]);
  Pe_file p;
  p.machine = le_read16(&coff[pe::machine]);
  p.optional_header = hdr + pe::coff_size;
  Bytes opt = read_range(f, p.optional_header, opt_size, "optional header");
  // The size is tested first, since the header may be too short, or even empty, to hold the format
  // number read next.
  if (opt_size < pe::opt_min_size || le_read16(opt.data()) != pe::pe32plus) throw Error("not a PE32+ image");
  p.image_base = le_read64(&opt[pe::opt_image_base]);
  p.section_alignment = le_read32(&opt[pe::opt_section_alignment]);
  p.file_alignment = le_read32(&opt[pe::opt_file_alignment]);
  p.size_of_image = le_read32(&opt[pe::opt_size_of_image]);
  p.size_of_headers = le_read32(&opt[pe::opt_size_of_headers]);
  p.subsystem = le_read16(&opt[pe::opt_subsystem]);
  const size_t cert_at = pe::opt_directories + pe::dir_certificates * pe::directory_entry;
  // The certificate entry counts only if the header is long enough to hold it and the directory
  // count includes its index. Otherwise both certificate fields keep their initial values.
  if (opt_size >= cert_at + pe::directory_entry && le_read32(&opt[pe::opt_directory_count]) > pe::dir_certificates) {
    p.certificate_entry = p.optional_header + cert_at;
    // A directory entry is two 32-bit values, the position and then the size.
    p.certificate_size = le_read32(&opt[cert_at + 4]);
  }
  check_alignments(p);
  if (nsec == 0) throw Error("PE image has no sections");
  if (nsec > pe::max_sections) throw Error("PE image has " + std::to_string(nsec) + " sections, more than 96");
  // The section table begins where the optional header ends by its stated size, whatever number of
  // directories it holds.
  p.section_table = p.optional_header + opt_size;
  Bytes table = read_range(f, p.section_table, nsec * pe::section_entry, "section table");
  for (unsigned i = 0; i < nsec; ++i) {
    const uint8_t *e = &table[i * pe::section_entry];
    Pe_section s;
    // A name of the full 8 bytes has no terminating zero, so the length is bounded.
    s.name.assign(reinterpret_cast<const char *>(e), strnlen(reinterpret_cast<const char *>(e), 8));
    s.virtual_size = le_read32(e + pe::s_virtual_size);
    s.virtual_address = le_read32(e + pe::s_virtual_address);
    s.raw_size = le_read32(e + pe::s_raw_size);
    s.raw_pointer = le_read32(e + pe::s_raw_pointer);
    s.characteristics = le_read32(e + pe::s_characteristics);
    s.header_offset = p.section_table + i * pe::section_entry;
    p.sections.push_back(s);
  }
  // These checks need the complete list, because each section is compared with its successor and
  // the headers with all sections.
  check_sections(p, f.size());
  check_headers_size(p, f.size());
  return p;
}

Pe_file parse_pe(const Bytes &file) { return parse_pe(Memory_source(file)); }

// Returns the section whose loaded file bytes hold the whole range, or null when it leaves the
// section or spans two.
const Pe_section *Pe_file::section_holding(uint64_t rva, uint64_t size) const {
  for (const Pe_section &s : sections) {
    uint64_t loaded = s.loaded();
    // The middle test keeps the subtraction in the last one from wrapping. With 0x200 bytes loaded
    // at 0x1000, address 0x1180 fits with size 0x80 but not 0x81. An empty range right at the end
    // is accepted.
    if (rva >= s.virtual_address && rva - s.virtual_address <= loaded && size <= loaded - (rva - s.virtual_address))
      return &s;
  }
  return nullptr;
}

// For a section at 0x1000 with file bytes from 0x400, address 0x1180 gives 0x580.
uint64_t Pe_file::file_offset(uint64_t rva, uint64_t size) const {
  const Pe_section *s = section_holding(rva, size);
  if (!s) throw Error("range " + hex(rva) + "+" + hex(size) + " is not loaded from the file");
  return s->raw_pointer + (rva - s->virtual_address);
}

namespace {

// File offsets of a magic inside the sections' file bytes; with unique
// false, the first only.
std::vector<uint64_t> find_magic(const Byte_source &f, const Pe_file &p, const char *magic,
                                 size_t magic_size, size_t record_size, bool unique) {
  constexpr size_t chunk = 1 << 20;
  uint64_t largest = 0;
  for (const Pe_section &s : p.sections) largest = std::max<uint64_t>(largest, s.raw_size);
  // One buffer serves every section, no larger than the largest needs. If no section can hold a
  // record, the loop below reads nothing.
  Bytes buf(size_t(std::min<uint64_t>(chunk + record_size, largest)));
  std::vector<uint64_t> found;
  for (const Pe_section &s : p.sections) {
    uint64_t begin = s.raw_pointer, end = uint64_t(s.raw_pointer) + s.raw_size;
    // Chunks that overlap by a record's size, so that none is missed at a seam.
    for (uint64_t at = begin; at + record_size <= end; at += chunk) {
      size_t n = size_t(std::min<uint64_t>(chunk + record_size, end - at));
      f.read(at, buf.data(), n);
      // Counts the positions where a whole record still fits. The cap at chunk leaves positions in
      // the overlap to the next round, so that a hit there is not counted twice.
      size_t scan = std::min(n - record_size + 1, chunk);
      for (const uint8_t *hit = buf.data(); scan > 0;) {
        const void *m = memchr(hit, magic[0], scan);
        if (!m) break;
        const uint8_t *q = static_cast<const uint8_t *>(m);
        // Comparing here stays inside the bytes read, because a whole record fits from this
        // position.
        if (memcmp(q, magic, magic_size) == 0) {
          found.push_back(at + uint64_t(q - buf.data()));
          if (!unique) return found;
        }
        // The search resumes one byte after the candidate, whether or not it matched.
        scan -= size_t(q + 1 - hit);
        hit = q + 1;
      }
    }
  }
  return found;
}

}  // namespace

// With unique set, all sections are scanned and a second occurrence is an error; without it the
// first hit is returned and later ones go unnoticed.
uint64_t find_image_info(const Byte_source &f, const Pe_file &p, bool unique) {
  using namespace boot_image;
  std::vector<uint64_t> found = find_magic(f, p, image_info_magic, magic_size, image_info_size, unique);
  if (found.empty())
    throw Error("no image information header (magic \"" + std::string(image_info_magic) +
                "\") in the loader's sections");
  if (found.size() > 1)
    throw Error("the image information magic occurs " + std::to_string(found.size()) + " times");
  return found[0];
}

std::string loader_platform_name(const Bytes &file, const Pe_file &p) {
  using namespace boot_image;
  Memory_source f(file);
  std::vector<uint64_t> found =
      find_magic(f, p, platform_tag_magic, platform_tag_magic_size, platform_tag_size, true);
  // A loader without a tag is accepted under a fixed name; a repeated or malformed tag is an
  // error.
  if (found.empty()) return untagged_platform_name;
  if (found.size() > 1)
    throw Error("the platform tag magic occurs " + std::to_string(found.size()) + " times");
  char name[platform_tag_name_size];
  f.read(found[0] + platform_tag_magic_size, name, sizeof name);
  size_t length = strnlen(name, sizeof name);
  // The name must be followed by a zero inside its field: one that fills the field completely is
  // refused, as is an empty one.
  bool printable = length > 0 && length < sizeof name;
  // Spaces, control characters and bytes from 0x7f up fail, whether char is signed or not: a
  // negative value already fails the first comparison.
  for (size_t i = 0; i < length; ++i) printable = printable && name[i] > ' ' && name[i] < 0x7f;
  if (!printable) throw Error("the loader's platform tag holds no platform name");
  return std::string(name, length);
}

size_t find_image_info(const Bytes &file, const Pe_file &p) {
  // Narrowing to size_t loses nothing, since the offset lies inside a buffer held in memory.
  return size_t(find_image_info(Memory_source(file), p, true));
}

}  // namespace q9image
