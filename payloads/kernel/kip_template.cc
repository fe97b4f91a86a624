// The KIP pages and kernel options records as the kernel image holds them
// before the loader fills them. They are built at compile time from the
// shared layouts and placed in the sections that the linker script turns
// into the KIP and kernel options segments (kip::pt_kip, kip::pt_koptions).
#include "kernel_options_layout.h"
#include "kip_layout.h"
#include "standin.h"

namespace {

struct alignas(kip::page) Kip_area {
  unsigned char bytes[standin::nodes * kip::page];
};

struct Options_area {
  unsigned char bytes[standin::nodes * kopts::size];
};

constexpr void put(unsigned char *b, size_t off, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// Copies s with its NUL to b + off; returns the offset behind the NUL.
constexpr size_t put_string(unsigned char *b, size_t off, const char *s) {
  do b[off++] = uint8_t(*s); while (*s++);
  return off;
}

constexpr size_t put_placeholder(unsigned char *b, size_t off) {
  off = put_string(b, off, kip::utest_placeholder) - 1;
  for (unsigned i = 0; i < standin::placeholder_room; ++i) b[off++] = standin::placeholder_fill;
  b[off++] = 0;
  return off;
}

constexpr void fill_kip_page(unsigned char *p, unsigned node) {
  put(p, kip::off_magic, kip::magic, 4);
  put(p, kip::off_version, kip::version_expected, 4);
  put(p, kip::off_strings_offset, standin::strings_at / 16, 1);
  put(p, kip::off_node, node, 1);
  put(p, kip::off_mem_desc_count, standin::mem_desc_slots, 4);
  put(p, kip::off_mem_desc_offset, standin::mem_desc_at, 4);
  size_t s = put_string(p, standin::strings_at, standin::version_string);
  s = put_string(p, s, standin::report_feature);
  s = put_placeholder(p, s);
#if STANDIN_HYP
  s = put_string(p, s, kip::hyp_feature);
#endif
  p[s++] = 0;  // the empty string that ends the list
}

constexpr Kip_area make_kip_area() {
  Kip_area a{};
  for (unsigned n = 0; n < standin::nodes; ++n) fill_kip_page(a.bytes + n * kip::page, n);
  return a;
}

constexpr Options_area make_options_area() {
  Options_area a{};
  for (unsigned n = 0; n < standin::nodes; ++n) {
    unsigned char *r = a.bytes + n * kopts::size;
    put(r, kopts::off_magic, kopts::magic, 4);
    put(r, kopts::off_version, kopts::version, 4);
    put(r, kopts::off_node, n, 4);
  }
  return a;
}

static_assert(standin::strings_at >= kip::size && standin::strings_at % 16 == 0, "strings behind the fixed part");
static_assert(standin::strings_at / 16 < 256, "kip_strings_offset is 8 bits");
static_assert(standin::mem_desc_at >= standin::strings_end, "descriptors behind the strings");
static_assert(standin::mem_desc_at + standin::mem_desc_slots * kip::mem_desc_size <= kip::page,
              "descriptor slots inside the page");
static_assert(sizeof(standin::version_string) + sizeof(standin::report_feature) +
                  sizeof(kip::utest_placeholder) + standin::placeholder_room + sizeof(kip::hyp_feature) + 1 <=
                  standin::strings_end - standin::strings_at,
              "strings fit their area");

}  // namespace

// Written by the loader, read by the kernel: not const, so nothing folds the template values.
__attribute__((section(".kip"), used)) Kip_area standin_kip_area = make_kip_area();
__attribute__((section(".koptions"), used)) Options_area standin_options_area = make_options_area();
