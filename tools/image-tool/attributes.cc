/*
 * Turns key/value records into a tagged byte list and back, checks the value of a "nodes"
 * attribute, and maps module types to names. Encoder and decoder share one layout: the tag, then
 * for each record a marker byte, two little-endian lengths, the key and the value, then an end
 * byte. The decoder checks each length against the bytes left before it uses it.
 */
#include "attributes.h"

#include <string.h>

#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"

namespace q9image {

using namespace boot_image;

namespace {

unsigned width_code(uint64_t v) {
  if (v <= 0xff) return 0;
  if (v <= 0xffff) return 1;
  if (v <= 0xffffffffu) return 2;
  return 3;
}

void append_le(Bytes &out, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i, v >>= 8) out.push_back(uint8_t(v));
}

void append(Bytes &out, const std::string &s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

Bytes encode_attr_list(const std::vector<Attribute> &attrs) {
  Bytes out(attr_tag, attr_tag + sizeof attr_tag);
  for (const Attribute &a : attrs) {
    unsigned k = width_code(a.key.size()), v = width_code(a.value.size());
    // The marker holds both width codes: a 5-byte key and a 300-byte value give k = 0 and v = 1,
    // so the lengths follow as 05 and 2c 01.
    out.push_back(uint8_t(attr_marker_bit | k | v << 2));
    append_le(out, a.key.size(), 1u << k);
    append_le(out, a.value.size(), 1u << v);
    append(out, a.key);
    append(out, a.value);
  }
  out.push_back(0);
  return out;
}

std::vector<Attribute> decode_attr_list(const uint8_t *p, size_t avail, size_t *used) {
  if (avail < sizeof attr_tag || memcmp(p, attr_tag, sizeof attr_tag) != 0)
    throw Error("attribute list does not begin with \"ATTR\"");
  std::vector<Attribute> attrs;
  size_t pos = sizeof attr_tag;
  auto need = [&](uint64_t n) {
    // pos never exceeds avail, so the subtraction cannot wrap; pos + n could, with a 64-bit length
    // from the input.
    if (n > avail - pos) throw Error("attribute list runs past the end of the file");
  };
  for (;;) {
    need(1);
    uint8_t marker = p[pos];
    // Any byte without the marker bit ends the list, not just the 0 the encoder writes.
    if (!(marker & attr_marker_bit)) break;
    unsigned kw = 1u << attr_key_width_code(marker), vw = 1u << attr_value_width_code(marker);
    need(1 + kw + vw);
    uint64_t klen = le_read(p + pos + 1, kw), vlen = le_read(p + pos + 1 + kw, vw);
    pos += 1 + kw + vw;
    need(klen);
    Attribute a;
    a.key.assign(reinterpret_cast<const char *>(p + pos), size_t(klen));
    pos += size_t(klen);
    need(vlen);
    a.value.assign(reinterpret_cast<const char *>(p + pos), size_t(vlen));
    pos += size_t(vlen);
    attrs.push_back(a);
  }
  // The end byte passed need(1), so the length stays within avail.
  if (used) *used = pos + 1;
  return attrs;
}

bool nodes_value_valid(const std::string &value, std::string *bad_item) {
  if (value.empty()) return true;
  const char *end = value.data() + value.size();
  // A null next ends the loop after the last item.
  for (const char *p = value.data(); p;) {
    Nodes_item item = nodes_item_at(p, end);
    uint32_t first, last;
    if (!parse_nodes_item(item, first, last)) {
      if (bad_item) bad_item->assign(item.text, item.length);
      return false;
    }
    p = item.next;
  }
  return true;
}

static const char *const type_names[8] = {"plain", "kernel", "pager", "roottask",
                                          "type4", "type5",  "type6", "type7"};

unsigned module_type_from_name(const std::string &name) {
  if (name == "module" || name == "plain") return Mod_plain;
  if (name == "kernel") return Mod_kernel;
  if (name == "pager" || name == "root-pager" || name == "rootpager") return Mod_pager0;
  if (name == "roottask" || name == "root-task") return Mod_roottask;
  // A number is a single digit: "7" gives 7, while "8" and "07" throw.
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '7') return unsigned(name[0] - '0');
  throw Error("unknown module type '" + escaped(name) +
              "' (kernel, pager, roottask, plain or a number 0 to 7)");
}

// The mask keeps the index inside the table: 9 gives "kernel".
const char *module_type_name(unsigned type) { return type_names[type & 7]; }

}  // namespace q9image
