// The image tool's reader on an arbitrary file: the PE headers, the image
// information header, the attribute lists, the module records with their
// strings and digests. A malformed file must end in the tool's Error, never
// in anything else.
//
// Input: the image file.
#include <string>

#include "tools/image-tool/image_reader.h"
#include "tools/image-tool/image_writer.h"
#include "tools/image-tool/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  q9image::Bytes file(data, data + size);
  try {
    q9image::Image_contents c = q9image::read_image(file);
    // What the tool's listing prints of a good image.
    for (const q9image::Module_record &m : c.modules) {
      std::string bad;
      for (const q9image::Attribute &a : m.attrs)
        if (a.key == boot_image::nodes_key) q9image::nodes_value_valid(a.value, &bad);
      q9image::module_type_name(unsigned(m.flags));
    }
  } catch (const q9image::Error &) {
  }
  try {
    size_t used = 0;
    q9image::decode_attr_list(data, size, &used);
    if (used > size) __builtin_trap();
  } catch (const q9image::Error &) {
  }
  return 0;
}
