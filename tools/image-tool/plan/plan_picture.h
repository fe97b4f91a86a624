// A picture of physical memory after a boot: drawn from the loader's own log
// (its RAM lines and its last regions list), whether the log comes from a
// planned boot or from a real one, so that both pictures are drawn by the
// same code from the same kind of source.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace plan {

struct Picture_range {
  uint64_t first, last;
  std::string type;  // the loader's type name ("Kern", "Root", ...)
  std::string name;
};

struct Picture {
  std::string title;
  std::vector<Picture_range> ram;
  std::vector<Picture_range> regions;  // the last regions list of the log
  bool has_image = false;              // the loader image, where known
  uint64_t image_first = 0, image_last = 0;
  std::vector<Picture_range> links;    // fixed link addresses of the ELF images
  // Where the modules were packed ("moving module" lines); type is the
  // record's index, name "module N" until the image names it.
  std::vector<Picture_range> copies;
};

// Throws q9image::Error when the log holds no regions list.
Picture picture_from_log(const std::string &log);

// From the image file: the link addresses of the kernel, root pager and
// root task (their loadable segments, merged per module) and the names of
// the packed copies.
void add_image_marks(Picture &p, const std::string &image_path);

// Well-formed XML for any bytes of the names; *replaced, when given, says
// whether some were replaced (the picture then notes it: replaced_note).
std::string render_svg(Picture const &p, bool *replaced = nullptr);
extern const char replaced_note[];

}  // namespace plan
