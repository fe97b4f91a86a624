/*
 * Lays out small ELF64 executables in a byte vector and provides the aligned host memory they are
 * placed in. Elf_builder collects segments through chained calls, and build() writes the file
 * header, the program headers and then the segment bytes. poke() can alter single fields of the
 * result before Test_arena::place() copies it and describes it as a module.
 */
#include "elf_builder.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <stdexcept>

Elf_builder &Elf_builder::load(uint64_t paddr, std::vector<uint8_t> bytes, uint64_t memsz,
                               uint64_t align, uint32_t flags) {
  Elf_segment s;
  s.type = PT_LOAD;
  s.flags = flags;
  s.paddr = paddr;
  s.vaddr = paddr;
  s.memsz = memsz;
  s.align = align;
  s.bytes = std::move(bytes);
  return segment(std::move(s));
}

Elf_builder &Elf_builder::header(uint32_t type, uint64_t paddr, uint64_t memsz, uint64_t align) {
  Elf_segment s;
  s.type = type;
  s.flags = PF_R;
  s.paddr = paddr;
  s.vaddr = paddr;
  s.memsz = memsz;
  s.align = align;
  return segment(std::move(s));
}

std::vector<uint8_t> Elf_builder::build() const {
  // For n segments phdr(n) is the offset just past the last program header, so file data can start
  // there. With one segment that is 64 + 56 = 120, which the loop rounds up to 128.
  size_t data = phdr(_segments.size());
  std::vector<size_t> offsets;
  for (auto const &s : _segments) {
    data = (data + 15) & ~size_t(15);
    // A segment without bytes gets offset 0 and takes no room in the file.
    offsets.push_back(s.bytes.empty() ? 0 : data);
    data += s.bytes.size();
  }
  std::vector<uint8_t> image(data, 0);

  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = _class;
  eh.e_ident[EI_DATA] = _data;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = _machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = _entry;
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = uint16_t(_segments.size());
  memcpy(image.data(), &eh, sizeof eh);

  for (size_t i = 0; i < _segments.size(); ++i) {
    auto const &s = _segments[i];
    Elf64_Phdr ph = {};
    ph.p_type = s.type;
    ph.p_flags = s.flags;
    ph.p_offset = offsets[i];
    ph.p_vaddr = s.vaddr;
    ph.p_paddr = s.paddr;
    ph.p_filesz = s.bytes.size();
    ph.p_memsz = s.memsz;
    ph.p_align = s.align;
    memcpy(image.data() + phdr(i), &ph, sizeof ph);
    if (!s.bytes.empty()) memcpy(image.data() + offsets[i], s.bytes.data(), s.bytes.size());
  }
  return image;
}

void poke(std::vector<uint8_t> &image, size_t offset, uint64_t value, unsigned bytes) {
  if (offset + bytes > image.size()) throw std::out_of_range("poke beyond the image");
  for (unsigned i = 0; i < bytes; ++i) image[offset + i] = uint8_t(value >> (8 * i));
}

Test_arena::Test_arena(uint64_t size) : _size(size) {
  const uint64_t align = 16ull << 20;
  // mmap aligns to pages, so the extra 16 MiB leaves room to round the base up: the shift is less
  // than that, and base + size stays inside the mapping.
  _map_size = size + align;
  _map = mmap(nullptr, _map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (_map == MAP_FAILED) throw std::runtime_error("cannot map the test arena");
  _base = (reinterpret_cast<uint64_t>(_map) + align - 1) & ~(align - 1);
}

Test_arena::~Test_arena() { munmap(_map, _map_size); }

void Test_arena::clear() {
  // On private anonymous memory MADV_DONTNEED drops the pages and the next access sees zeros;
  // memset reaches the same state if the call fails.
  if (madvise(ptr(0), _size, MADV_DONTNEED) != 0) memset(ptr(0), 0, _size);
}

Module_desc Test_arena::place(uint64_t offset, std::vector<uint8_t> const &image,
                              const char *name, const char *attrs) const {
  if (offset + image.size() > _size) throw std::out_of_range("image beyond the arena");
  memcpy(ptr(offset), image.data(), image.size());
  Module_desc m;
  m.start = at(offset);
  m.end = at(offset) + image.size();
  m.name = name;
  m.attrs = attrs;
  return m;
}

std::string attr_records(std::vector<std::pair<std::string, std::string>> const &attrs) {
  std::string r;
  for (auto const &kv : attrs) {
    // The pair ("a", "bc") becomes 0x80, 1, 2, 'a', 'b', 'c'.
    r += char(0x80);
    r += char(kv.first.size());
    r += char(kv.second.size());
    r += kv.first + kv.second;
  }
  r += '\0';
  return r;
}

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lx", (unsigned long)v);
  return buf;
}
