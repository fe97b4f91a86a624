// Attribute lookup in a module's attribute list.
// Layer: format readers [loader_formats].
#include "module_attrs.h"

#include <string.h>

#include "include/boot_image_format.h"
#include "include/le_bytes.h"

using namespace boot_image;

// A byte without the marker bit ends the record list.
static bool is_marker(const char *p) { return (static_cast<unsigned char>(*p) & attr_marker_bit) != 0; }

Attr_value find_attr_in_records(const char *records, const char *key) {
  Attr_value result;
  if (!records) return result;
  size_t key_len = strlen(key);
  for (const char *p = records; is_marker(p);) {
    unsigned char marker = static_cast<unsigned char>(*p);
    // The marker holds each length field's width as a power of two: code 2 means 1 << 2 = 4 bytes.
    unsigned kw = 1u << attr_key_width_code(marker);
    unsigned vw = 1u << attr_value_width_code(marker);
    uint64_t klen = le_read(p + 1, kw);
    uint64_t vlen = le_read(p + 1 + kw, vw);
    const char *k = p + 1 + kw + vw;
    // Comparing lengths first keeps a key from matching a longer one that begins with it.
    if (klen == key_len && memcmp(k, key, key_len) == 0) {
      result.value = k + klen;
      result.length = vlen;
      result.found = true;
      return result;
    }
    // With one-byte widths, a 3-byte key and a 5-byte value, the next marker lies 1 + 1 + 1 + 3 +
    // 5 = 11 bytes on.
    p = k + klen + vlen;
  }
  return result;
}

Attr_value find_attr(const char *list, const char *key) {
  if (memcmp(list, attr_tag, sizeof attr_tag) != 0) return Attr_value();
  return find_attr_in_records(list + sizeof attr_tag, key);
}
