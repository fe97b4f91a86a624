// Manifest files: the modules of an image one a line, and lines that set
// what the build options set (the loader, its command line, the image's
// identity), so that an extracted image can be built again from them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "image_writer.h"

namespace q9image {

class Input_files;

// A module as given on the command line or in a manifest; its file is
// opened once the whole request is known.
struct Module_given {
  Module_input input;
  std::string path;  // where to read it from
};

struct Manifest {
  std::vector<Module_given> modules;
  // By keyword: "loader" and "sbat" (paths, relative to the manifest's
  // folder), "cmdline", "date", "host", "user", "name", "qemu-cmd", "info-url",
  // "boot-data-digest" (yes or no).
  std::map<std::string, std::string> settings;
};

Manifest read_manifest(const std::string &path, Input_files &inputs);

// One manifest word for text: as it is, or in double quotes with '"' and
// '\' escaped. Text with a line break cannot be one (the caller checks).
std::string manifest_word(const std::string &text);

// KEY=VALUE as an attribute; where names the text's origin in messages.
Attribute parse_attr(const std::string &text, const std::string &where);

}  // namespace q9image
