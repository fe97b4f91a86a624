// The boot data appended to the loader image: the check of the module
// information against the loaded image, and record access.
// Layer: format readers [loader_formats].
#include "boot_image.h"

#include <stdio.h>
#include <string.h>

#include "include/le_bytes.h"
#include "phys_memory.h"
#include "support.h"

using namespace boot_image;

unsigned char *mod_header;
unsigned long modinfo_end;

// The module information is outside input: before anything uses it, the
// header, every record, every string and attribute list a record points to
// and every module's data must lie inside the loaded image, and every string
// must end there. Offsets are added as numbers and checked before any
// pointer is formed from them.
namespace {

struct Image_bounds {
  unsigned long begin, end;  // [begin, end)

  bool holds(unsigned long addr, unsigned long size) const {
    return addr >= begin && addr <= end && size <= end - addr;
  }
  // *out = addr + offset, when size bytes from there lie inside.
  bool at(unsigned long addr, uint64_t offset, unsigned long size, unsigned long *out) const {
    if (addr > end || offset > end - addr || !holds(addr + offset, size)) return false;
    *out = addr + offset;
    return true;
  }
  bool holds_string(unsigned long addr, uint64_t offset) const {
    unsigned long s;
    return at(addr, offset, 1, &s) && phys_holds_byte(s, 0, end - s);
  }
  bool holds_attr_list(unsigned long addr, uint64_t offset) const;
};

// A position without the "ATTR" tag is an empty list; behind the tag every
// record up to the end byte must be inside.
bool Image_bounds::holds_attr_list(unsigned long addr, uint64_t offset) const {
  unsigned long list;
  if (!at(addr, offset, sizeof attr_tag, &list)) return false;
  if (phys_compare(list, attr_tag, sizeof attr_tag) != 0) return true;
  for (unsigned long p = list + sizeof attr_tag;;) {
    if (!holds(p, 1)) return false;
    unsigned char marker = *static_cast<const unsigned char *>(phys_view(p, 1));
    if (!(marker & attr_marker_bit)) return true;
    unsigned kw = 1u << attr_key_width_code(marker);
    unsigned vw = 1u << attr_value_width_code(marker);
    if (!holds(p + 1, kw + vw)) return false;
    auto lengths = static_cast<const unsigned char *>(phys_view(p + 1, kw + vw));
    uint64_t klen = le_read(lengths, kw);
    uint64_t vlen = le_read(lengths + kw, vw);
    unsigned long value;
    if (!at(p + 1 + kw + vw, klen, vlen, &value)) return false;
    p = value + vlen;
  }
}

[[noreturn]] void damaged(Image_bounds const &image, const char *what, long record = -1) {
  printf("  loaded image: [%lx-%lx)\n", image.begin, image.end);
  if (record < 0) panic("Damaged boot image: %s not inside the loaded image", what);
  panic("Damaged boot image: module record %ld: %s not inside the loaded image", record, what);
}

void check_record(Image_bounds const &image, unsigned index) {
  const unsigned char *rec = module_record(index);
  unsigned long r = phys_address_of(rec);
  static const struct {
    size_t field;
    const char *what;
  } strings[] = {{mi_name_offset, "name"},
                 {mi_cmdline_offset, "command line"},
                 {mi_md5_alt_offset, "second MD5 text"},
                 {mi_md5_offset, "MD5 text"}};
  for (auto const &s : strings)
    if (!image.holds_string(r, le_read64(rec + s.field))) damaged(image, s.what, index);
  if (!image.holds_attr_list(r, le_read64(rec + mi_attrs_offset)))
    damaged(image, "attribute list", index);
  // The data offset is signed: the data may lie in front of the record.
  if (!image.holds(module_start(rec), module_size(rec))) damaged(image, "data", index);
  // Every module is a region of at least one byte.
  if (module_size(rec) == 0)
    panic("Damaged boot image: module record %u (%s): size 0", index,
          phys_string(r + le_read64(rec + mi_name_offset)));
}

}  // namespace

void check_module_header(unsigned long begin, unsigned long end) {
  const Image_bounds image{begin, end};
  unsigned long h = phys_address_of(mod_header);
  if (!image.holds(h, mod_header_size)) damaged(image, "module information header");
  if (!image.holds_string(h, le_read64(mod_header + mh_cmdline_offset)))
    damaged(image, "loader command line");
}

unsigned long check_module_records(unsigned long begin, unsigned long end) {
  const Image_bounds image{begin, end};
  unsigned long first;
  if (!image.at(phys_address_of(mod_header),
                le_read64(mod_header + mh_first_module_offset),
                uint64_t(mod_info_size) * module_count(), &first))
    damaged(image, "module records");
  for (unsigned i = 0; i < module_count(); ++i) check_record(image, i);
  return phys_address_of(boot_image::strings_end(mod_header));
}

const char *image_attr_list(unsigned long begin, unsigned long end, uint64_t offset) {
  const Image_bounds image{begin, end};
  unsigned long list;
  if (!image.at(begin, offset, sizeof attr_tag, &list) || !image.holds_attr_list(list, 0) ||
      phys_compare(list, attr_tag, sizeof attr_tag) != 0)
    return nullptr;
  return phys_string(list);
}

unsigned module_count() { return le_read32(mod_header + mh_module_count); }

unsigned char *module_record(unsigned index) {
  return mod_header + le_read64(mod_header + mh_first_module_offset) + mod_info_size * index;
}

unsigned module_index(const unsigned char *record) {
  return unsigned((record - module_record(0)) / long(mod_info_size));
}

unsigned long module_start(const unsigned char *record) {
  return phys_address_of(record) + le_read64(record + mi_start_offset);
}

uint32_t module_size(const unsigned char *record) { return le_read32(record + mi_size); }

unsigned module_type(const unsigned char *record) {
  return unsigned(le_read64(record + mi_flags) & mod_type_mask);
}

const char *module_cmdline(const unsigned char *record) {
  return phys_string(phys_address_of(record) + le_read64(record + mi_cmdline_offset));
}

const char *module_attrs(const unsigned char *record) {
  return phys_string(phys_address_of(record) + le_read64(record + mi_attrs_offset));
}

const char *loader_cmdline() {
  return phys_string(phys_address_of(mod_header) + le_read64(mod_header + mh_cmdline_offset));
}

