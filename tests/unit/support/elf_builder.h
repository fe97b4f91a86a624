// Small ELF64 images for the loader's tests, and host memory at a stable
// address range that the images' physical addresses point into.
#pragma once

#include <elf.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/module_desc.h"

// One program header and the file bytes behind it; p_filesz is the number of
// bytes unless filesz overrides it.
struct Elf_segment {
  uint32_t type = PT_LOAD;
  uint32_t flags = PF_R | PF_X;
  uint64_t paddr = 0;
  uint64_t vaddr = 0;
  uint64_t memsz = 0;
  uint64_t align = 0x1000;
  std::vector<uint8_t> bytes;
};

class Elf_builder {
public:
  Elf_builder &entry(uint64_t e) {
    _entry = e;
    return *this;
  }
  Elf_builder &ident(uint8_t elf_class, uint8_t data) {
    _class = elf_class;
    _data = data;
    return *this;
  }
  Elf_builder &machine(uint16_t m) {
    _machine = m;
    return *this;
  }
  Elf_builder &segment(Elf_segment s) {
    _segments.push_back(std::move(s));
    return *this;
  }
  // A PT_LOAD segment: bytes in the file, memsz in memory (at least the bytes).
  Elf_builder &load(uint64_t paddr, std::vector<uint8_t> bytes, uint64_t memsz,
                    uint64_t align = 0x1000, uint32_t flags = PF_R | PF_X);
  // A header without file bytes (PT_DYNAMIC, the KIP and options segments...).
  Elf_builder &header(uint32_t type, uint64_t paddr, uint64_t memsz, uint64_t align = 8);

  std::vector<uint8_t> build() const;

  // Offset of program header i in a built image, and of its fields.
  static size_t phdr(size_t i) { return sizeof(Elf64_Ehdr) + i * sizeof(Elf64_Phdr); }

private:
  uint64_t _entry = 0;
  uint8_t _class = ELFCLASS64;
  uint8_t _data = ELFDATA2LSB;
  uint16_t _machine = EM_AARCH64;
  std::vector<Elf_segment> _segments;
};

// Patches a little-endian field of a built image.
void poke(std::vector<uint8_t> &image, size_t offset, uint64_t value, unsigned bytes);

// Anonymous memory of a fixed size, aligned to 16 MiB: the tests' "physical"
// address space. Fresh (zero) for every fixture.
class Test_arena {
public:
  explicit Test_arena(uint64_t size);
  ~Test_arena();
  Test_arena(const Test_arena &) = delete;
  Test_arena &operator=(const Test_arena &) = delete;

  uint64_t base() const { return _base; }
  uint64_t size() const { return _size; }
  uint64_t at(uint64_t offset) const { return _base + offset; }
  unsigned char *ptr(uint64_t offset) const { return reinterpret_cast<unsigned char *>(_base + offset); }

  // Gives back the pages: the whole arena reads as zero again.
  void clear();

  // Copies an image to base + offset and describes it as a module.
  Module_desc place(uint64_t offset, std::vector<uint8_t> const &image, const char *name,
                    const char *attrs = nullptr) const;

private:
  void *_map = nullptr;
  uint64_t _map_size = 0;
  uint64_t _base = 0;
  uint64_t _size = 0;
};

// Attribute records as behind a list's "ATTR" tag (1-byte length fields),
// ended by a 0 byte.
std::string attr_records(std::vector<std::pair<std::string, std::string>> const &attrs);

std::string hex(uint64_t v);
