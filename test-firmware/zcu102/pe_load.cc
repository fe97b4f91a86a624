// Loads a PE32+ image the way a UEFI image loader does: checks that it is an
// AArch64 UEFI application, copies the headers and the sections to the load
// address, zeroes the rest of the image and applies base relocations if the
// image has any.
#include "fw.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t pe32plus_magic = 0x20B;
constexpr uint16_t subsystem_efi_application = 10;
constexpr unsigned reloc_directory = 5;

struct Image_view {
    const uint8_t* file;
    uint64_t file_size;

    // A range of the file, or an end of the run when it lies outside.
    const uint8_t* at(uint64_t offset, uint64_t size, const char* what) const
    {
        if (offset > file_size || size > file_size - offset)
            firmware_error("image: %s at file offset 0x%lx (0x%lx bytes) lies outside the "
                           "0x%lx-byte file", what, offset, size, file_size);
        return file + offset;
    }
};

void apply_relocations(uint64_t base, uint64_t image_size, uint64_t dir_rva, uint64_t dir_size,
                       uint64_t delta)
{
    if (dir_rva > image_size || dir_size > image_size - dir_rva)
        firmware_error("image: relocation directory outside the image");
    auto p = reinterpret_cast<const uint8_t*>(base + dir_rva);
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
            auto word = reinterpret_cast<uint64_t*>(base + rva);
            *word += delta;
        }
        p += block_size;
    }
}

} // namespace

Loaded_image pe_load(const uint8_t* file, uint64_t file_size, uint64_t load_address)
{
    Image_view f{file, file_size};
    if (le16(f.at(0, 64, "DOS header")) != 0x5A4D)
        firmware_error("image: no MZ signature");
    uint32_t pe = le32(file + 0x3C);
    const uint8_t* coff = f.at(pe, 24, "PE header");
    if (le32(coff) != 0x00004550)
        firmware_error("image: no PE signature");
    uint16_t machine = le16(coff + 4);
    uint16_t sections = le16(coff + 6);
    uint16_t opt_size = le16(coff + 20);
    const uint8_t* opt = f.at(pe + 24, opt_size, "optional header");
    if (machine != machine_arm64)
        firmware_error("image: machine 0x%x, not AArch64 (0xaa64)", machine);
    if (opt_size < 112 || le16(opt) != pe32plus_magic)
        firmware_error("image: not a PE32+ image");
    uint16_t subsystem = le16(opt + 68);
    if (subsystem != subsystem_efi_application)
        firmware_error("image: subsystem %u, not an EFI application (10)", subsystem);

    uint32_t entry_rva = le32(opt + 16);
    uint64_t image_base = le64(opt + 24);
    uint32_t section_alignment = le32(opt + 32);
    uint32_t file_alignment = le32(opt + 36);
    uint32_t image_size = le32(opt + 56);
    uint32_t header_size = le32(opt + 60);
    uint32_t dir_count = le32(opt + 108);
    if (section_alignment < 4096 || (section_alignment & (section_alignment - 1)))
        firmware_error("image: section alignment 0x%x is not a power of two of at least 4 KiB",
                       section_alignment);
    if (load_address % section_alignment)
        firmware_error("load address 0x%lx is not aligned to the section alignment 0x%x",
                       load_address, section_alignment);
    if (header_size > image_size || entry_rva >= image_size)
        firmware_error("image: headers (0x%x) or entry (0x%x) beyond the image size 0x%x",
                       header_size, entry_rva, image_size);

    auto dst = reinterpret_cast<uint8_t*>(load_address);
    memset(dst, 0, image_size);
    memcpy(dst, f.at(0, header_size, "headers"), header_size);
    const uint8_t* table = f.at(pe + 24 + opt_size, 40ull * sections, "section table");
    for (unsigned i = 0; i < sections; i++) {
        const uint8_t* s = table + 40 * i;
        uint32_t virtual_size = le32(s + 8), rva = le32(s + 12);
        uint32_t raw_size = le32(s + 16), raw_offset = le32(s + 20);
        uint64_t span = virtual_size ? virtual_size : raw_size;
        if (rva < header_size || rva > image_size || span > image_size - rva)
            firmware_error("image: section %u (0x%x, 0x%lx bytes) outside the image", i, rva,
                           span);
        uint64_t copy = raw_size < span ? raw_size : span;
        // gnu-efi's AArch64 images, cut by objcopy -O binary, can end a few
        // bytes before the file alignment boundary their last section's raw
        // size runs to. U-Boot loads what the file has and leaves the rest
        // zero; so does this loader, for less than one file alignment unit.
        f.at(raw_offset, 0, "section data");
        uint64_t in_file = file_size - raw_offset;
        if (copy > in_file && copy - in_file < file_alignment) {
            print("fw: note: section %u ends 0x%lx bytes past the end of the file "
                  "(edk2 refuses such an image)\n", i, copy - in_file);
            copy = in_file;
        }
        memcpy(dst + rva, f.at(raw_offset, copy, "section data"), copy);
    }

    if (dir_count > reloc_directory && opt_size >= 112 + 8 * (reloc_directory + 1)) {
        const uint8_t* dir = opt + 112 + 8 * reloc_directory;
        if (le32(dir + 4) != 0 && load_address != image_base)
            apply_relocations(load_address, image_size, le32(dir), le32(dir + 4),
                              load_address - image_base);
    }
    sync_icache(load_address, image_size);
    return Loaded_image{load_address, image_size, load_address + entry_rva};
}
