// The page: the unit of placement, protection and module packing. Every
// rounding to pages in the loader goes through these.
// Layer: support [loader_support].
#pragma once

#include "include/boot_image_format.h"

namespace page {

constexpr unsigned long long size = boot_image::page_size;
constexpr unsigned size_exp = 12;
static_assert(1ull << size_exp == size, "page size is 2^size_exp");
constexpr unsigned long long mask = size - 1;

constexpr unsigned long long down(unsigned long long a) { return a & ~mask; }
// Wraps to 0 past the top of the address space; up_saturated does not.
constexpr unsigned long long up(unsigned long long a) { return (a + mask) & ~mask; }
// Saturates at the top of the address space instead of wrapping to 0.
constexpr unsigned long long up_saturated(unsigned long long a) {
  return a > ~0ull - mask ? ~0ull : down(a + mask);
}
// The last byte of the page that holds a.
constexpr unsigned long long last_byte(unsigned long long a) { return a | mask; }

}  // namespace page
