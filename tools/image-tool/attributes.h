// Attribute lists (the image's and a module's key/value records) and the
// module types by name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "common.h"

namespace q9image {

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

// True when the loader accepts the "nodes" value; otherwise bad_item gets
// the first invalid item.
bool nodes_value_valid(const std::string &value, std::string *bad_item);

// The module types by name: kernel, pager (root pager), roottask, plain, or a
// number 0 to 7. Throws on anything else.
unsigned module_type_from_name(const std::string &name);
const char *module_type_name(unsigned type);

}  // namespace q9image
