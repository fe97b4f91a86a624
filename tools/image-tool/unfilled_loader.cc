/*
 * Copies the front of a built image, up to the image end inside its data section, and undoes the
 * build's header changes in that copy. The layout is checked first, because the cut and the
 * patches rely on offsets from the parsed headers. The source image is only read.
 */
#include "unfilled_loader.h"

#include <string.h>

#include "pe_checksum.h"
#include "pe_file.h"
#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"

namespace q9image {

namespace {

const char sbat_name[] = ".sbat";

// Needs a nonzero a; 0x1201 with a = 0x1000 gives 0x2000.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The section the build extended: the one that holds the module information.
size_t data_section(const Pe_file &p, uint64_t modinfo_rva) {
  for (size_t i = 0; i < p.sections.size(); ++i)
    if (&p.sections[i] == p.section_holding(modinfo_rva, 1)) return i;
  throw Error("no section holds the module information");
}

}  // namespace

Unfilled_loader unfilled_loader(const Byte_source &image, const Image_contents &c) {
  using namespace boot_image;
  const Pe_file p = parse_pe(image);
  const size_t d = data_section(p, c.modinfo_offset);
  const Pe_section &data = p.sections[d];
  const size_t behind = p.sections.size() - 1 - d;
  if (behind > 1 || (behind == 1 && p.sections[d + 1].name != sbat_name))
    throw Error("sections behind the boot data other than the .sbat section q9image adds");
  const uint64_t end_rva = c.image_end - c.image_start;
  // The first test keeps the unsigned subtraction from wrapping. A section at 0x3000 with end_rva
  // 0x3800 gives an own_size of 0x800.
  if (end_rva <= data.virtual_address || end_rva - data.virtual_address > data.loaded())
    throw Error("the image end " + hex(end_rva) + " does not lie in the section '" + escaped(data.name) + "'");
  const uint32_t own_size = uint32_t(end_rva - data.virtual_address);

  Unfilled_loader u;
  u.signed_image = p.certificate_entry && p.certificate_size;
  if (behind) {
    const Pe_section &s = p.sections[d + 1];
    u.sbat.resize(s.loaded());
    image.read(s.raw_pointer, u.sbat.data(), u.sbat.size());
  }
  Bytes &l = u.loader;
  // With raw_pointer 0x2000 and own_size 0x800 the copy keeps 0x2800 bytes, dropping everything
  // stored after them.
  l.resize(size_t(data.raw_pointer) + own_size);
  image.read(0, l.data(), l.size());
  // The build wrote these fields; the loader had the data section end at
  // the image end, the image size round it, no signature, the header empty.
  le_write32(&l[data.header_offset + pe::s_virtual_size], own_size);
  le_write32(&l[data.header_offset + pe::s_raw_size], own_size);
  le_write32(&l[p.optional_header + pe::opt_size_of_image], uint32_t(round_up(end_rva, p.section_alignment)));
  if (behind) {
    // The cleared entry is the last in the table, so lowering the count by one leaves the other
    // entries in place.
    memset(&l[p.sections[d + 1].header_offset], 0, pe::section_entry);
    le_write16(&l[p.optional_header - pe::coff_size + pe::n_sections], uint16_t(p.sections.size() - 1));
  }
  if (p.certificate_entry) memset(&l[p.certificate_entry], 0, pe::directory_entry);
  // The magic at the start of the header is kept; only what follows it is zeroed.
  memset(&l[c.info_file_offset + magic_size], 0, image_info_size - magic_size);
  const size_t field = p.checksum_offset();
  // A zero checksum stays zero. Otherwise it is recomputed last, since the sum covers the fields
  // patched above.
  if (le_read32(&l[field]) != 0) {
    Pe_checksum sum(field);
    sum.add(0, l.data(), l.size());
    le_write32(&l[field], sum.value(l.size()));
  }
  return u;
}

}  // namespace q9image
