// Loads a PE32+ image the way a UEFI image loader does: checks that it is an
// AArch64 UEFI application, copies the headers and the sections to the load
// address, zeroes the rest of the image and applies base relocations if the
// image has any.
// Deliberately independent of the image tool's PE code: it checks the tool's
// output.
#include "fw.h"

namespace {

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t pe32plus_magic = 0x20B;
constexpr uint16_t subsystem_efi_application = 10;
constexpr unsigned reloc_directory = 5;
constexpr unsigned section_entry_size = 40;

// A range of the file, or an end of the run when it lies outside.
const uint8_t *file_range(const Pe_headers &pe, uint64_t offset, uint64_t size, const char *what) {
  if (offset > pe.file_size || size > pe.file_size - offset)
    firmware_error(
        "image: %s at file offset 0x%lx (0x%lx bytes) lies outside the "
        "0x%lx-byte file",
        what, offset, size, pe.file_size);
  return pe.file + offset;
}

uint32_t pe_offset(const Pe_headers &pe) { return le32(pe.file + 0x3C); }

const uint8_t *optional_header(const Pe_headers &pe, uint16_t *size) {
  const uint8_t *coff = pe.file + pe_offset(pe);
  *size = le16(coff + 20);
  return coff + 24;
}

struct Section {
  uint32_t rva;
  uint64_t span;  // bytes in the image
  uint32_t raw_offset;
  uint64_t copy;     // bytes taken from the file
  uint64_t missing;  // bytes the file is short of the raw size
};

Section section(const Pe_headers &pe, unsigned i) {
  const uint8_t *coff = pe.file + pe_offset(pe);
  uint16_t opt_size = le16(coff + 20);
  const uint8_t *s = coff + 24 + opt_size + section_entry_size * i;
  uint32_t virtual_size = le32(s + 8), rva = le32(s + 12);
  uint32_t raw_size = le32(s + 16), raw_offset = le32(s + 20);
  uint64_t span = virtual_size ? virtual_size : raw_size;
  uint64_t copy = raw_size < span ? raw_size : span;
  uint64_t in_file = raw_offset <= pe.file_size ? pe.file_size - raw_offset : 0;
  uint64_t missing = copy > in_file ? copy - in_file : 0;
  return {rva, span, raw_offset, copy - missing, missing};
}

void check_sections(const Pe_headers &pe, unsigned count) {
  uint16_t opt_size;
  optional_header(pe, &opt_size);
  file_range(pe, pe_offset(pe) + 24 + opt_size, uint64_t{section_entry_size} * count,
             "section table");
  for (unsigned i = 0; i < count; i++) {
    Section s = section(pe, i);
    if (s.rva < pe.header_size || s.rva > pe.image_size || s.span > pe.image_size - s.rva)
      firmware_error("image: section %u (0x%x, 0x%lx bytes) outside the image", i, s.rva, s.span);
    // gnu-efi's AArch64 images, cut by objcopy -O binary, can end a few
    // bytes before the file alignment boundary their last section's raw
    // size runs to. U-Boot loads what the file has and leaves the rest
    // zero; so does this loader, for less than one file alignment unit.
    file_range(pe, s.raw_offset, 0, "section data");
    if (s.missing >= pe.file_alignment)
      file_range(pe, s.raw_offset, s.copy + s.missing, "section data");
  }
}

void apply_relocations(uint64_t base, uint64_t image_size, uint64_t dir_rva, uint64_t dir_size,
                       uint64_t delta) {
  if (dir_rva > image_size || dir_size > image_size - dir_rva)
    firmware_error("image: relocation directory outside the image");
  auto p = reinterpret_cast<const uint8_t *>(base + dir_rva);
  auto end = p + dir_size;
  while (end - p >= 8) {
    uint32_t page = le32(p), block_size = le32(p + 4);
    if (block_size < 8 || block_size > end - p)
      firmware_error("image: bad relocation block size 0x%x", block_size);
    for (uint32_t i = 8; i + 2 <= block_size; i += 2) {
      uint16_t e = le16(p + i);
      unsigned type = e >> 12;
      uint64_t rva = page + (e & 0xFFF);
      if (type == 0)
        continue;  // padding
      if (type != 10 || rva + 8 > image_size)
        firmware_error("image: unsupported relocation type %u at 0x%lx", type, rva);
      auto word = reinterpret_cast<uint64_t *>(base + rva);
      *word += delta;
    }
    p += block_size;
  }
}

unsigned section_count(const Pe_headers &pe) { return le16(pe.file + pe_offset(pe) + 6); }

void copy_sections(const Pe_headers &pe, uint8_t *dst) {
  memset(dst, 0, pe.image_size);
  memcpy(dst, pe.file, pe.header_size);
  unsigned count = section_count(pe);
  for (unsigned i = 0; i < count; i++) {
    Section s = section(pe, i);
    memcpy(dst + s.rva, pe.file + s.raw_offset, s.copy);
  }
}

// The file is the start of the image already: each section moves up to its
// place, the last one first, so that no move overwrites data still to be
// moved; then what no section fills is zeroed.
void move_sections_in_place(const Pe_headers &pe, uint8_t *dst) {
  unsigned count = section_count(pe);
  for (unsigned i = count; i-- > 0;) {
    Section s = section(pe, i);
    memmove(dst + s.rva, dst + s.raw_offset, s.copy);
  }
  uint64_t filled = pe.header_size;
  for (unsigned i = 0; i < count; i++) {
    Section s = section(pe, i);
    memset(dst + filled, 0, s.rva - filled);
    filled = s.rva + s.copy;
  }
  memset(dst + filled, 0, pe.image_size - filled);
}

}  // namespace

bool pe_loads_in_place(const Pe_headers &pe) {
  unsigned count = section_count(pe);
  uint64_t file_end = pe.header_size, image_end = pe.header_size;
  for (unsigned i = 0; i < count; i++) {
    Section s = section(pe, i);
    if (s.raw_offset < file_end || s.rva < image_end || s.raw_offset > s.rva)
      return false;
    file_end = s.raw_offset + s.copy;
    image_end = s.rva + s.span;
  }
  return true;
}

Pe_headers pe_read(const uint8_t *file, uint64_t file_size) {
  Pe_headers pe{file, file_size, 0, 0, 0, 0, 0, 0};
  if (le16(file_range(pe, 0, 64, "DOS header")) != 0x5A4D)
    firmware_error("image: no MZ signature");
  uint32_t offset = pe_offset(pe);
  const uint8_t *coff = file_range(pe, offset, 24, "PE header");
  if (le32(coff) != 0x00004550)
    firmware_error("image: no PE signature");
  uint16_t machine = le16(coff + 4);
  uint16_t opt_size = le16(coff + 20);
  const uint8_t *opt = file_range(pe, offset + 24, opt_size, "optional header");
  if (machine != machine_arm64)
    firmware_error("image: machine 0x%x, not AArch64 (0xaa64)", machine);
  if (opt_size < 112 || le16(opt) != pe32plus_magic)
    firmware_error("image: not a PE32+ image");
  uint16_t subsystem = le16(opt + 68);
  if (subsystem != subsystem_efi_application)
    firmware_error("image: subsystem %u, not an EFI application (10)", subsystem);

  pe.entry_rva = le32(opt + 16);
  pe.image_base = le64(opt + 24);
  pe.section_alignment = le32(opt + 32);
  pe.file_alignment = le32(opt + 36);
  pe.image_size = le32(opt + 56);
  pe.header_size = le32(opt + 60);
  if (pe.section_alignment < page_size || (pe.section_alignment & (pe.section_alignment - 1)))
    firmware_error("image: section alignment 0x%x is not a power of two of at least 4 KiB",
                   pe.section_alignment);
  if (pe.header_size > pe.image_size || pe.entry_rva >= pe.image_size)
    firmware_error("image: headers (0x%x) or entry (0x%x) beyond the image size 0x%x",
                   pe.header_size, pe.entry_rva, pe.image_size);
  file_range(pe, 0, pe.header_size, "headers");
  check_sections(pe, section_count(pe));
  return pe;
}

Loaded_image pe_load(const Pe_headers &pe, uint64_t load_address) {
  auto dst = reinterpret_cast<uint8_t *>(load_address);
  unsigned count = section_count(pe);
  for (unsigned i = 0; i < count; i++) {
    Section s = section(pe, i);
    if (s.missing)
      print(
          "fw: note: section %u ends 0x%lx bytes past the end of the file "
          "(edk2 refuses such an image)\n",
          i, s.missing);
  }
  if (dst == pe.file)
    move_sections_in_place(pe, dst);
  else
    copy_sections(pe, dst);

  uint16_t opt_size;
  const uint8_t *opt = optional_header(pe, &opt_size);
  uint32_t dir_count = le32(opt + 108);
  if (dir_count > reloc_directory && opt_size >= 112 + 8 * (reloc_directory + 1)) {
    const uint8_t *dir = opt + 112 + 8 * reloc_directory;
    if (le32(dir + 4) != 0 && load_address != pe.image_base)
      apply_relocations(load_address, pe.image_size, le32(dir), le32(dir + 4),
                        load_address - pe.image_base);
  }
  sync_icache(load_address, pe.image_size);
  return Loaded_image{load_address, pe.image_size, load_address + pe.entry_rva};
}
