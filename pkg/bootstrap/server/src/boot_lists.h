// The lists of the boot: the RAM list, the regions list, and the placement
// manager over them and the protected ranges.
// Layer: regions [loader_regions].
#pragma once

#include "mem_manager.h"


// Static storage of the two lists of the boot.
enum { Ram_list_slots = 32, Regions_list_slots = 300 };
extern Region ram_list_storage[Ram_list_slots];
extern Region regions_list_storage[Regions_list_slots];
extern Region_list ram_list;
extern Region_list regions_list;
