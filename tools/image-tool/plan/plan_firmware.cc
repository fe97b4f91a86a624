// The planned firmware's map file, and its settings of the firmware model.
#include "plan_firmware.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "byte_io.h"
#include "common.h"

namespace plan {

Firmware_model firmware_model;

namespace {

constexpr uint64_t page = 4096;

struct Type_name {
  uint32_t type;
  const char *name;
};
// Read in both directions, by type and by name, so each type and each name may stand here only
// once.
constexpr Type_name type_names[] = {
  {EfiReservedMemoryType, "reserved"},
  {EfiLoaderCode, "loader-code"},
  {EfiLoaderData, "loader-data"},
  {EfiBootServicesCode, "boot-code"},
  {EfiBootServicesData, "boot-data"},
  {EfiRuntimeServicesCode, "runtime-code"},
  {EfiRuntimeServicesData, "runtime-data"},
  {EfiConventionalMemory, "conventional"},
  {EfiUnusableMemory, "unusable"},
  {EfiACPIReclaimMemory, "acpi-reclaim"},
  {EfiACPIMemoryNVS, "acpi-nvs"},
  {EfiMemoryMappedIO, "mmio"},
  {EfiMemoryMappedIOPortSpace, "mmio-port"},
  {EfiPalCode, "pal-code"},
};

[[noreturn]] void bad_line(const std::string &path, unsigned line, const std::string &what) {
  throw q9image::Error(path + ":" + std::to_string(line) + ": " + what);
}

bool parse_address(const std::string &text, uint64_t *v) {
  // The shortest address is "0x" and one digit.
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0) return false;
  size_t used = 0;
  try {
    *v = std::stoull(text.substr(2), &used, 16);
  } catch (...) {
    // stoull throws when there is no digit or the value passes 64 bits; both count as a malformed
    // address.
    return false;
  }
  // Characters left over make the text invalid: for "0x12g" stoull uses 2 of the 3 characters
  // behind the prefix.
  return used == text.size() - 2;
}

}  // namespace

const char *memory_type_name(uint32_t type) {
  for (auto const &t : type_names)
    if (t.type == type) return t.name;
  // "other" is for display only: memory_type_by_name() does not read it back.
  return "other";
}

bool memory_type_by_name(const std::string &name, uint32_t *type) {
  for (auto const &t : type_names)
    if (name == t.name) {
      *type = t.type;
      return true;
    }
  // A type without a name may be given as a number of up to 32 bits, in any base strtoul
  // recognises. The empty name needs its own test below, because strtoul leaves *end at the
  // terminator there too.
  char *end = nullptr;
  unsigned long v = strtoul(name.c_str(), &end, 0);
  if (name.empty() || *end || v > 0xffffffffu) return false;
  *type = uint32_t(v);
  return true;
}

// The blank-separated words of a line, up to a '#'.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// (A NUL byte is part of a word: it makes the word unknown, never empty.)
std::vector<std::string> words_of(const char *p, const char *end) {
  std::vector<std::string> words;
  while (p < end && *p != '#') {
    if (is_blank(*p)) {
      ++p;
      continue;
    }
    const char *w = p;
    while (p < end && *p != '#' && !is_blank(*p)) ++p;
    words.emplace_back(w, size_t(p - w));
  }
  return words;
}

Firmware_map_file read_firmware_map(const std::string &path) {
  const std::string text = q9image::read_stream(path, "the firmware map");
  Firmware_map_file file;
  const char *p = text.data(), *end = p + text.size();
  // Blank and comment lines are counted as well, so that an error names the line as an editor
  // shows it.
  for (unsigned n = 1; p < end; ++n) {
    // memchr stays within the text and passes over NUL bytes; a last line without a newline ends
    // at the end of the text.
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    const char *line_end = nl ? nl : end;
    std::vector<std::string> w = words_of(p, line_end);
    p = nl ? nl + 1 : end;
    if (w.empty()) continue;
    // The keywords are tried before the range form, which needs three words. A second "stack" or
    // "devicetree" line replaces the address of the first.
    if (w[0] == "stack") {
      if (w.size() != 2 || !parse_address(w[1], &file.stack)) bad_line(path, n, "expected 'stack 0xADDRESS'");
      file.has_stack = true;
      continue;
    }
    if (w[0] == "devicetree") {
      if (w.size() != 2 || !parse_address(w[1], &file.devicetree) || file.devicetree % page)
        bad_line(path, n, "expected 'devicetree 0xADDRESS', a page start");
      file.has_devicetree = true;
      continue;
    }
    Map_range r{};
    if (w.size() != 3) bad_line(path, n, "expected 'FIRST LAST TYPE'");
    if (!parse_address(w[0], &r.first) || !parse_address(w[1], &r.last))
      bad_line(path, n, "addresses are written 0x and hexadecimal digits");
    if (!memory_type_by_name(w[2], &r.type)) bad_line(path, n, "unknown memory type '" + w[2] + "'");
    // LAST is inclusive: 0x40000000 to 0x40000fff is one page, while 0x40001000 as LAST is
    // refused. Ranges are kept in the order of the file.
    if (r.first % page || r.last % page != page - 1 || r.last < r.first)
      bad_line(path, n, "a range runs from a page start to a page end (4 KiB pages)");
    file.ranges.push_back(r);
  }
  return file;
}

// Descriptors 48 bytes apart, as common firmware reports them; the key
// starts at 1.
Firmware_model::Firmware_model() {
  // Inherited members, so they are assigned in the body: an initialiser list can only name the
  // class's own members and bases.
  order = host::Map_order::ordered;
  descriptor_size = 48;
  descriptor_fill = 0;
  map_key = 1;
  key_moves_with_map = true;
  exit_once = true;
}

}  // namespace plan
