// The lists of the boot: the RAM list, the regions list, and the placement
// manager over them and the firmware list (firmware_regions.h).
//
// The boot's state is reached one way: each list by its one name here
// (ram_list, regions_list, firmware_list), placements by mem_manager, which
// points at the three. The boot driver sets the lists up; code below it
// that works on one list only takes the list as a parameter where it can
// (init_kip, drop_module_regions), so that host tests hand it lists of
// their own.
// Layer: regions [loader_regions].
#pragma once

#include "mem_manager.h"


// Static storage of the two lists of the boot.
enum { Ram_list_slots = 32, Regions_list_slots = 300 };
extern Region ram_list_storage[Ram_list_slots];
extern Region regions_list_storage[Regions_list_slots];
extern Region_list ram_list;
extern Region_list regions_list;
