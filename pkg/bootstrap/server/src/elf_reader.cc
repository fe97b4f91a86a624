// Reading ELF64 images for AArch64: the header checks and the walk over the
// program headers. Module data is outside input: nothing is read before it
// is known to lie inside the module.
// Layer: format readers [loader_formats].
#include "elf_reader.h"

#include <string.h>

#include "include/kip_layout.h"
#include "include/le_bytes.h"
#include "phys_memory.h"
#include "support.h"

namespace {

// The ELF64 header and program header fields the loader reads.
namespace elf {
// Byte offsets from the start of the module image. Fields wider than a byte are read with the
// le_read helpers, never through a struct, so the image needs no particular alignment.
constexpr size_t header_size = 64;
constexpr size_t off_class = 4;
constexpr size_t off_data = 5;
constexpr size_t off_machine = 18;
constexpr size_t off_entry = 24;
constexpr size_t off_phoff = 32;
constexpr size_t off_phentsize = 54;
constexpr size_t off_phnum = 56;
constexpr uint8_t class_64 = 2;
constexpr uint8_t data_lsb = 1;
constexpr uint16_t machine_aarch64 = 183;

// The bytes read from one table entry, ending with the 8 bytes at ph_align. The step between
// entries is the header's own entry size, which may differ.
constexpr size_t phdr_size = 56;
constexpr size_t ph_type = 0;
constexpr size_t ph_flags = 4;
constexpr size_t ph_offset = 8;
constexpr size_t ph_vaddr = 16;
constexpr size_t ph_paddr = 24;
constexpr size_t ph_filesz = 32;
constexpr size_t ph_memsz = 40;
constexpr size_t ph_align = 48;

constexpr uint32_t pt_null = 0;
constexpr uint32_t pt_load = 1;
constexpr uint32_t pt_dynamic = 2;
constexpr uint32_t pt_kip = kip::pt_kip;
constexpr uint32_t pt_koptions = kip::pt_koptions;
constexpr uint32_t pf_x = 1;
constexpr uint32_t pf_w = 2;
constexpr uint32_t pf_r = 4;
}  // namespace elf

// mod.end is exclusive. An end at or below start gives 0 instead of wrapping to a huge size, so
// the size checks then refuse the module.
unsigned long module_size(Module_desc const &mod) {
  return mod.end > mod.start ? mod.end - mod.start : 0;
}

const unsigned char *image_bytes(Module_desc const &mod) {
  return static_cast<const unsigned char *>(phys_view(mod.start, module_size(mod)));
}

bool has_elf_magic(Module_desc const &mod) {
  static const unsigned char magic[4] = {0x7f, 'E', 'L', 'F'};
  return module_size(mod) >= sizeof(magic) && phys_compare(mod.start, magic, sizeof(magic)) == 0;
}

// Reads up to byte 19 without a size check, so check_elf_header_fits must have passed first.
bool is_aarch64_elf64(const unsigned char *img) {
  return img[elf::off_class] == elf::class_64 && img[elf::off_data] == elf::data_lsb &&
         le_read16(img + elf::off_machine) == elf::machine_aarch64;
}

// Does no bounds check: the result may be read only once the table is known to lie inside the
// module. With a table at 64 and entries of 56 bytes, header 2 starts at 64 + 2 * 56 = 176.
const unsigned char *program_header(const unsigned char *img, unsigned i) {
  return img + le_read64(img + elf::off_phoff) + uint64_t(i) * le_read16(img + elf::off_phentsize);
}

void check_elf_header_fits(Module_desc const &mod) {
  if (module_size(mod) < elf::header_size)
    panic("Invalid ELF image %s: the ELF header needs %lu bytes, the module has %lu",
          elf_shown_name(mod), (unsigned long)elf::header_size, module_size(mod));
}

// Module data is outside input: the header table and the file bytes of every
// segment must lie inside the module before anything reads or copies them.
void check_program_headers(Module_desc const &mod) {
  const unsigned char *img = image_bytes(mod);
  unsigned long size = module_size(mod);
  unsigned phnum = le_read16(img + elf::off_phnum);
  // Without this return, phnum - 1 below would wrap. An image without program headers is accepted
  // and its walk makes no callback.
  if (phnum == 0) return;
  uint64_t phoff = le_read64(img + elf::off_phoff);
  // The last entry counts with only the 56 bytes that are read, not a full step: 3 entries of 64
  // bytes need 2 * 64 + 56 = 184.
  uint64_t table = uint64_t(phnum - 1) * le_read16(img + elf::off_phentsize) + elf::phdr_size;
  // Comparing with size - phoff avoids a sum that could wrap; the first test keeps that
  // subtraction from going below 0.
  if (phoff > size || table > size - phoff)
    panic("Invalid ELF image %s: program header table at 0x%lx (%lu bytes) lies outside the "
          "module's %lu bytes",
          elf_shown_name(mod), (unsigned long)phoff, (unsigned long)table, size);

  for (unsigned i = 0; i < phnum; ++i) {
    const unsigned char *ph = program_header(img, i);
    if (le_read32(ph + elf::ph_type) == elf::pt_null) continue;
    uint64_t offset = le_read64(ph + elf::ph_offset);
    uint64_t filesz = le_read64(ph + elf::ph_filesz);
    uint64_t memsz = le_read64(ph + elf::ph_memsz);
    if (offset > size || filesz > size - offset)
      panic("Invalid ELF image %s: segment %u file bytes at 0x%lx (%lu bytes) lie outside the "
            "module's %lu bytes",
            elf_shown_name(mod), i, (unsigned long)offset, (unsigned long)filesz, size);
    // A header without memory is ignored; one with memory must hold its file bytes.
    if (memsz != 0 && filesz > memsz)
      panic("Invalid ELF image %s: segment %u has p_filesz 0x%lx above p_memsz 0x%lx",
            elf_shown_name(mod), i, (unsigned long)filesz, (unsigned long)memsz);
    // A loaded segment becomes a region: its last byte must not pass the top
    // of the address space.
    uint64_t paddr = le_read64(ph + elf::ph_paddr);
    // ~paddr is the distance from paddr to the last address. For paddr 0xfffffffffffff000 it is
    // 0xfff, so a memsz of 0x1000 passes and 0x1001 panics. The load offset is not part of this
    // check.
    if (le_read32(ph + elf::ph_type) == elf::pt_load && memsz != 0 && memsz - 1 > ~paddr)
      panic("Invalid ELF image %s: segment %u p_paddr 0x%lx + p_memsz 0x%lx runs past the end of "
            "the address space",
            elf_shown_name(mod), i, (unsigned long)paddr, (unsigned long)memsz);
  }
}

// Only a pt_load header gets Sect_alloc, the flag by which the loader's callbacks pick segments to
// reserve and copy. A readable and executable one (p_flags 5) gives 0x305; a dynamic one carries
// its kind, 0x10000, instead.
uint32_t section_flags(uint32_t p_type, uint32_t p_flags) {
  uint32_t f = 0;
  if (p_flags & elf::pf_r) f |= Sect_read;
  if (p_flags & elf::pf_w) f |= Sect_write;
  if (p_flags & elf::pf_x) f |= Sect_exec;
  switch (p_type) {
    case elf::pt_load: f |= Sect_alloc | Sect_load; break;
    case elf::pt_dynamic: f |= sect_kind(Sect_kind_dynamic); break;
    case elf::pt_kip: f |= sect_kind(Sect_kind_kip); break;
    case elf::pt_koptions: f |= sect_kind(Sect_kind_koptions); break;
    default: break;
  }
  return f;
}

}  // namespace

// All headers are checked before the first callback, so no callback acts on an image that is
// refused later. A callback's own -1 differs from a refused image only in *error, which is then
// empty.
int elf_walk(Elf_callback callback, void *ctx, const char **error, uint64_t *entry) {
  const char *ignored;
  if (!error) error = &ignored;
  // Holds only because each context struct has its Module_desc as first member; another member
  // placed before it would be read as the descriptor.
  Module_desc const &mod = *static_cast<Module_desc const *>(ctx);
  if (!has_elf_magic(mod)) {
    *error = "no ELF executable";
    return -1;
  }
  check_elf_header_fits(mod);
  const unsigned char *img = image_bytes(mod);
  if (!is_aarch64_elf64(img)) {
    *error = "wrong ELF architecture";
    return -1;
  }
  check_program_headers(mod);
  // Stored before the first callback because copy_segment compares the entry with each segment
  // while the walk runs.
  if (entry) *entry = le_read64(img + elf::off_entry);

  *error = "";
  unsigned phnum = le_read16(img + elf::off_phnum);
  for (unsigned i = 0; i < phnum; ++i) {
    const unsigned char *ph = program_header(img, i);
    uint32_t type = le_read32(ph + elf::ph_type);
    if (type == elf::pt_null) continue;
    // Addresses are passed as the file has them, without the load offset, and p_align is
    // unchecked: a callback must cope with 0 or a value that is no power of two.
    int r = callback(ctx, le_read64(ph + elf::ph_offset), le_read64(ph + elf::ph_filesz),
                     le_read64(ph + elf::ph_paddr), le_read64(ph + elf::ph_vaddr),
                     le_read64(ph + elf::ph_memsz), le_read64(ph + elf::ph_align),
                     section_flags(type, le_read32(ph + elf::ph_flags)));
    if (r) return r;
  }
  return 0;
}
