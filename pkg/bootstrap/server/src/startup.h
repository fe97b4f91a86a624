// The boot driver: runs every stage of the boot in its fixed order.
// Layer: boot driver [loader_core].
#pragma once

// Lowest address for the moved modules: starts at boot_image::default_mod_addr,
// "-modaddr" replaces it, and the boot driver rounds it up to a page before use.
extern unsigned long long mod_addr;

[[noreturn]] void startup(const char *cmdline);
