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

// Checks the header at mod_header and every record, string, attribute list
// and module's data against the loaded image [begin, end); panics with
// "Damaged boot image: ..." at the first part outside. Then returns one past
// the last string (attribute lists not counted).
unsigned long check_module_info(unsigned long begin, unsigned long end);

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
