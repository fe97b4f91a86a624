/*
 * Builds in memory the smallest PE32+ file the image tests need: headers, one section header, and
 * a .data section holding the image info magic. A single zeroed buffer is allocated first and
 * fields are then poked in by offset, so whatever is not written stays zero. File offset and
 * virtual address of the section are both 0x1000, so an offset means the same place in the file
 * and in the loaded image.
 */
#include "synthetic_loader.h"

#include <string.h>

#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "tools/image-tool/pe_file.h"

using namespace boot_image;
namespace pe = q9image::pe;

namespace {
// Rounds v up to a multiple of a, which must not be zero: 0x2001 with 0x200 gives 0x2200.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
}  // namespace

q9image::Bytes synthetic_loader(uint32_t data_size, uint32_t info_offset_in_data) {
  // The section table starts at 0x40 + 24 + 240 = 0x148, well below the data at 0x1000.
  const uint32_t hdr = 0x40, opt = hdr + 24, opt_size = 112 + 16 * 8, table = opt + opt_size;
  const uint32_t data_va = 0x1000, raw = uint32_t(round_up(data_size, 0x200));
  q9image::Bytes f(data_va + raw, 0);
  f[0] = 'M';
  f[1] = 'Z';
  le_write32(&f[pe::e_lfanew], hdr);
  memcpy(&f[hdr], "PE\0\0", 4);
  le_write16(&f[hdr + pe::machine], pe::machine_aarch64);
  le_write16(&f[hdr + pe::n_sections], 1);
  le_write16(&f[hdr + pe::opt_header_size], uint16_t(opt_size));
  le_write16(&f[hdr + 22], 0x0206);  // executable, line numbers stripped, debug stripped
  le_write16(&f[opt], pe::pe32plus);
  le_write32(&f[opt + 16], data_va);  // entry point
  le_write32(&f[opt + pe::opt_section_alignment], 0x1000);
  le_write32(&f[opt + pe::opt_file_alignment], 0x200);
  le_write32(&f[opt + pe::opt_size_of_image], uint32_t(round_up(data_va + data_size, 0x1000)));
  le_write32(&f[opt + pe::opt_size_of_headers], data_va);
  le_write16(&f[opt + pe::opt_subsystem], pe::subsystem_efi_application);
  le_write32(&f[opt + 108], 16);      // data directories
  memcpy(&f[table], ".data", 5);
  le_write32(&f[table + pe::s_virtual_size], data_size);
  le_write32(&f[table + pe::s_virtual_address], data_va);
  le_write32(&f[table + pe::s_raw_size], raw);
  le_write32(&f[table + pe::s_raw_pointer], data_va);
  le_write32(&f[table + pe::s_characteristics], 0xc0000040);  // initialised data, read, write
  // The caller must keep info_offset_in_data + magic_size within the raw section; nothing here
  // checks it.
  memcpy(&f[data_va + info_offset_in_data], image_info_magic, magic_size);
  return f;
}
