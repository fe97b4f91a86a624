// The loader's own code and data as a region of the regions list.
// Layer: modules [loader_modules].
#pragma once

#include "address_map.h"
#include "region.h"

// ".bootstrap": from the entry code to the image's end (image_end), both
// physical through the board's address map.
Region bootstrap_region(Address_map &addresses);
