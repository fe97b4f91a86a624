// The boot driver: runs every stage of the boot in its fixed order.
#pragma once

[[noreturn]] void startup(const char *cmdline);
