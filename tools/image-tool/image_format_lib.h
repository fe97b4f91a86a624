// Reading and writing bootable images: the loader's PE file with the boot data
// appended. Used by the image tool, its tests and the fuzz targets. Every
// fault in the input is reported as an Error that names the culprit.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/include/boot_image_format.h"

namespace q9image {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

struct Attribute {
  std::string key;
  std::string value;
  bool operator==(const Attribute &o) const { return key == o.key && value == o.value; }
};

// "ATTR", the records with the narrowest length fields, the end byte.
Bytes encode_attr_list(const std::vector<Attribute> &attrs);
// Decodes a list of at most avail bytes; sets used to its length (end byte
// included). Throws on a list that runs past avail or lacks the tag.
std::vector<Attribute> decode_attr_list(const uint8_t *p, size_t avail, size_t *used);

// Empty when the loader accepts the "nodes" value, otherwise the first
// invalid item.
bool nodes_value_valid(const std::string &value, std::string *bad_item);

// The module types by name: kernel, pager (root pager), roottask, plain, or a
// number 0 to 7. Throws on anything else.
unsigned module_type_from_name(const std::string &name);
const char *module_type_name(unsigned type);

// ---- PE32+ ----

struct Pe_section {
  std::string name;
  uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
  size_t header_offset;  // file offset of its section table entry
};

struct Pe_file {
  size_t optional_header = 0;
  uint32_t section_alignment = 0, file_alignment = 0, size_of_image = 0;
  std::vector<Pe_section> sections;

  // File offset of a range of RVAs inside one section's raw data; throws
  // when the range is not backed by the file.
  size_t file_offset(uint64_t rva, uint64_t size, size_t file_size) const;
  // The section that holds the RVA or null.
  const Pe_section *section_of(uint64_t rva) const;
};

Pe_file parse_pe(const Bytes &file);

// File offset of the image information header (found by its magic).
size_t find_image_info(const Bytes &file, const Pe_file &pe);

// ---- building ----

struct Module_input {
  unsigned type = boot_image::Mod_plain;  // 0 to 7
  std::string name;                       // the file's path as given
  std::string args;                       // own arguments, may be empty
  std::vector<Attribute> attrs;
  Bytes data;
};

struct Image_identity {
  std::string creation_date, creation_host, creation_name, creation_user;
  std::string qemu_cmd;
  std::string info_url;
};

// The image attribute list in key order.
std::vector<Attribute> image_attributes(const Image_identity &id);

struct Build_request {
  Bytes loader;  // the unfilled loader image
  std::string loader_name = "loader";
  std::string loader_cmdline = boot_image::default_loader_cmdline;
  std::vector<Module_input> modules;
  std::vector<Attribute> image_attrs;
};

struct Build_result {
  Bytes image;
  std::vector<std::string> warnings;
};

// Checks the whole request first: nothing is produced for bad input.
Build_result build_image(const Build_request &request);
// The same image, written to out as it is made: the module data go out from
// the request's buffers, so the image is never held whole in memory. Returns
// the warnings; throws Error like build_image (before anything is written),
// and when writing fails.
std::vector<std::string> write_image(const Build_request &request, FILE *out);

// A small loader stand-in for tests and fuzzing: PE32+ headers and one data
// section that holds an unfilled image information header.
Bytes synthetic_loader(uint32_t data_size = 0x2000, uint32_t info_offset_in_data = 0x100);

// ---- reading ----

struct Module_record {
  unsigned index;
  uint64_t flags;
  int64_t start_offset;
  uint32_t size, second_size;
  uint64_t record_rva, data_rva;
  size_t data_file_offset;
  std::string name, cmdline, md5, md5_alt;
  bool has_attrs;
  uint64_t attrs_rva;
  std::vector<Attribute> attrs;
};

struct Image_contents {
  size_t info_file_offset;
  uint32_t fill_mark;
  uint64_t image_start, image_end, appended_start, extra_address, modinfo_offset, attrs_offset;
  std::vector<Attribute> image_attrs;
  std::string loader_cmdline;
  uint64_t strings_end_rva;  // one past the last string, as the loader computes it
  std::vector<Module_record> modules;
};

// Reads a filled image and verifies every offset against the file's bounds
// and every MD5 text; throws on the first fault.
Image_contents read_image(const Bytes &file);

}  // namespace q9image
