// Reading the boot data appended to the loader image: the module
// information header and its records, and the check that every part lies
// inside the loaded image. Layout: include/boot_image_format.h.
// Layer: format readers [loader_formats].
#pragma once

#include <stdint.h>

#include "include/boot_image_format.h"

// The module information header and one past its last string; set by
// init_modules_infos (module provider).
extern unsigned char *mod_header;
extern unsigned long modinfo_end;

// The checks of the module information against the loaded image
// [begin, end), in two steps: the header at mod_header and the loader
// command line; then every record, string, attribute list and module's
// data. Each panics with "Damaged boot image: ..." at the first part
// outside. The second returns one past the last string (attribute lists
// not counted).
void check_module_header(unsigned long begin, unsigned long end);
unsigned long check_module_records(unsigned long begin, unsigned long end);

// The attribute list at begin + offset when it has its tag and lies inside
// [begin, end), else null.
const char *image_attr_list(unsigned long begin, unsigned long end, uint64_t offset);

// Record access on mod_header.
unsigned module_count();
unsigned char *module_record(unsigned index);
unsigned module_index(const unsigned char *record);
unsigned long module_start(const unsigned char *record);
uint32_t module_size(const unsigned char *record);
unsigned module_type(const unsigned char *record);
const char *module_cmdline(const unsigned char *record);
const char *module_attrs(const unsigned char *record);  // the list, tag included
const char *loader_cmdline();
