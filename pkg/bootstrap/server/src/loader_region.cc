// The loader's own code and data as a region of the regions list.
// Layer: modules [loader_modules].
#include "loader_region.h"

#include "loader_image.h"

Region bootstrap_region(Address_map &addresses) {
  return Region(addresses.image_to_phys(code_start()), addresses.image_to_phys(image_end() - 1),
                ".bootstrap", Region::Boot, 0, false);
}
