// Reading a filled boot image: every offset checked against the file and
// the sections, every string and attribute list read only where a section
// holds it, every module's MD5 text checked against its data (several
// modules at once, each through a bounded buffer).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "attributes.h"
#include "byte_io.h"
#include "common.h"

namespace q9image {

struct Module_record {
  unsigned index;
  uint64_t flags;
  int64_t start_offset;
  uint32_t size, second_size;
  uint64_t record_rva, data_rva;
  uint64_t data_file_offset;
  std::string name, cmdline, md5, md5_alt;
  bool has_attrs;
  uint64_t attrs_rva;
  size_t attrs_size;  // bytes of the list, end byte included
  std::vector<Attribute> attrs;
};

struct Image_contents {
  uint64_t info_file_offset;
  uint32_t fill_mark;
  uint64_t image_start, image_end, appended_start, extra_address, modinfo_offset, attrs_offset;
  std::vector<Attribute> image_attrs;
  std::string loader_cmdline;
  uint64_t strings_end_rva;  // one past the last string, as the loader computes it
  std::vector<Module_record> modules;
};

// Throws Error on the first fault; without check_digests the modules' MD5
// texts are not compared with their data (which is then not read).
Image_contents read_image(const Byte_source &file, bool check_digests = true);
Image_contents read_image(const Bytes &file);

// An image file, opened and verified; errors name the file.
struct Opened_image {
  File_source file;
  Image_contents contents;
  explicit Opened_image(const std::string &path);
};

}  // namespace q9image
