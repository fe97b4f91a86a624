// PE32+ images: the headers and the section table as the tool reads and
// extends them. A file whose sections do not lie in it, overlap, or carry
// values a UEFI firmware would not load is refused here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "byte_io.h"
#include "common.h"
#include "pkg/bootstrap/server/src/include/pe_layout.h"

namespace q9image {

// The fields the loader reads of its own image come from its layout; the
// tool's names count from the PE signature, the loader's from the header
// they lie in.
namespace pe {
using namespace ::pe_layout;
constexpr size_t e_lfanew = dos_pe_offset;
constexpr size_t coff_size = signature_size + coff_header_size;  // signature and file header
constexpr size_t machine = signature_size + 0, n_sections = signature_size + coff_section_count,
                 opt_header_size = signature_size + coff_optional_size;
constexpr size_t opt_image_base = 24, opt_section_alignment = 32, opt_file_alignment = 36;
constexpr size_t opt_size_of_image = optional_size_of_image, opt_size_of_headers = 60,
                 opt_checksum = 64, opt_subsystem = 68;
constexpr size_t opt_min_size = 72;  // up to and including the subsystem
constexpr size_t opt_directory_count = 108, opt_directories = 112, directory_entry = 8;
constexpr unsigned dir_certificates = 4;  // the signatures, behind the sections
constexpr size_t section_entry = section_header_size;
constexpr size_t s_virtual_size = section_virtual_size, s_virtual_address = section_rva,
                 s_raw_size = section_raw_size, s_raw_pointer = 20;
constexpr size_t s_characteristics = 36;
constexpr uint16_t pe32plus = 0x20b;
constexpr uint16_t machine_aarch64 = 0xaa64;
constexpr uint16_t subsystem_efi_application = 10;
constexpr unsigned max_sections = 96;
constexpr uint32_t min_alignment = 512, max_alignment = 0x10000;
constexpr uint32_t initialized_data_read = 0x40000040;
}  // namespace pe

struct Pe_section {
  std::string name;
  uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
  size_t header_offset;  // file offset of its section table entry

  // Bytes of the section that come from the file.
  uint32_t loaded() const { return virtual_size < raw_size ? virtual_size : raw_size; }
  // Bytes the section occupies in memory.
  uint32_t memory_size() const { return virtual_size ? virtual_size : raw_size; }
};

struct Pe_file {
  size_t optional_header = 0, section_table = 0;
  uint16_t machine = 0, subsystem = 0;
  uint32_t section_alignment = 0, file_alignment = 0, size_of_image = 0, size_of_headers = 0;
  uint64_t image_base = 0;
  size_t certificate_entry = 0;  // file offset of the certificate directory entry, 0 when none
  uint32_t certificate_size = 0;
  std::vector<Pe_section> sections;

  size_t checksum_offset() const { return optional_header + pe::opt_checksum; }
  // The section whose file bytes hold the whole range of RVAs, or null.
  const Pe_section *section_holding(uint64_t rva, uint64_t size) const;
  // File offset of such a range; throws when no section holds it.
  uint64_t file_offset(uint64_t rva, uint64_t size) const;
};

Pe_file parse_pe(const Byte_source &file);
Pe_file parse_pe(const Bytes &file);

// File offset of the image information header, found by its magic inside
// the sections' file bytes. With unique, a second occurrence is an error;
// without, the search stops at the first (in a filled image the modules
// come after the header and may hold anything).
uint64_t find_image_info(const Byte_source &file, const Pe_file &p, bool unique);
size_t find_image_info(const Bytes &file, const Pe_file &p);

// The platform the loader was built for, from its platform tag
// (boot_image_format.h); a loader without a tag is the ZynqMP one. Throws
// when the tag is there twice or holds no name.
std::string loader_platform_name(const Bytes &file, const Pe_file &p);

}  // namespace q9image
