// The lists of the boot, in static storage.
// Layer: regions [loader_regions].
#include "boot_lists.h"

#include "firmware_regions.h"

Region ram_list_storage[Ram_list_slots];
Region regions_list_storage[Regions_list_slots];
Region_list ram_list;
Region_list regions_list;

static Mem_manager the_mem_manager = {&ram_list, &regions_list, &firmware_list};
Mem_manager *mem_manager = &the_mem_manager;
