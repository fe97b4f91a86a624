// Building a boot image: the loader's PE file with the boot data appended to
// its last section. The layout is planned from the modules' sizes alone (an
// MD5 text has a fixed length), every module is copied through a bounded
// buffer and hashed on the way, several at once, and the digests are written
// last: no image and no module is ever held whole in memory.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "attributes.h"
#include "byte_io.h"
#include "common.h"
#include "pkg/bootstrap/server/src/include/boot_image_format.h"

namespace q9image {

struct Module_input {
  unsigned type = boot_image::Mod_plain;  // 0 to 7
  std::string name;                       // the file's path as given, or --as
  std::string args;                       // own arguments, may be empty
  std::vector<Attribute> attrs;
  Bytes data;                                 // the module's bytes, or
  std::shared_ptr<const Byte_source> source;  // where to read them

  uint64_t size() const { return source ? source->size() : data.size(); }
};

struct Image_identity {
  std::string creation_date, creation_host, creation_name, creation_user;
  std::string qemu_cmd;
  std::string info_url;
  std::string platform = boot_image::untagged_platform_name;  // "q9i:PT"
};

// The image attribute list in key order.
std::vector<Attribute> image_attributes(const Image_identity &id);

struct Build_request {
  Bytes loader;  // the unfilled loader image
  std::string loader_name = "loader";
  std::string loader_cmdline = boot_image::default_loader_cmdline;
  std::vector<Module_input> modules;
  std::vector<Attribute> image_attrs;
  Bytes sbat;  // contents of an .sbat section to add; none when empty
  // Off only to build again an image made before the tool wrote the boot
  // data digest ("q9i:BDmd5"): without it, the image is laid out as then.
  bool boot_data_digest = true;
};

struct Build_result {
  Bytes image;
  std::vector<std::string> warnings;
};

// The request is checked whole before anything is written: bad input
// produces nothing. Returns the warnings.
std::vector<std::string> write_image(const Build_request &request, Byte_sink &out);
Build_result build_image(const Build_request &request);

// The command line the module's record carries: its name, then its arguments.
std::string module_cmdline(const Module_input &m);

// Why a module cannot have this name, or empty: a name is the first word
// of the module's command line, so it holds no blank or control byte.
std::string module_name_problem(const std::string &name);

// "module N 'NAME'", for messages.
std::string module_culprit(const Module_input &m, size_t index);

}  // namespace q9image
