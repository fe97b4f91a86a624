// The boot driver: runs every stage of the boot in its fixed order.
// Layer: boot driver [loader_core].
#pragma once

// Lowest address for the moved modules: starts at the default, "-modaddr"
// replaces it, and the boot driver rounds it up to a page before use.
constexpr unsigned long long default_mod_addr = 0x01100000;
extern unsigned long long mod_addr;

[[noreturn]] void startup(const char *cmdline);
