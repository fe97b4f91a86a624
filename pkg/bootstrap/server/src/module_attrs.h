// Attribute lookup in a module's attribute list (boot_image_format.h).
// Layer: format readers [loader_formats].
#pragma once

// An attribute value: address and length; found is false when the key is absent.
struct Attr_value {
  const char *value = nullptr;
  unsigned long length = 0;
  bool found = false;
};

// Looks key up in an attribute list that starts with its "ATTR" tag.
Attr_value find_attr(const char *list, const char *key);
// The same for the records behind the tag (as Module_desc::attrs points at).
Attr_value find_attr_in_records(const char *records, const char *key);
