// Memory the loader runs on without owning it: the firmware's memory (what
// its memory map does not report as free) and the loader's own stack. The
// regions list does not know these ranges and the kernel is not told about
// them; every placement and the presetting of free RAM keep clear of them.
// Layer: regions [loader_regions].
#pragma once

#include "region_list.h"

// Firmware maps hold few separate non-free ranges once neighbours are
// joined; past this many, neighbours join and the gaps between them are
// protected too. Kept small: every slot is part of the loader image.
enum { Firmware_list_slots = 32 };

// Ranges of type Arch, ordered, neighbours merged; empty until the firmware
// layer fills it at start. The placement manager searches around it.
extern Region_list firmware_list;
// Empties the list (start of a boot, and between host tests).
void reset_firmware_regions();

// Protects [begin, end] as firmware memory.
void protect_firmware_range(unsigned long long begin, unsigned long long end);

// Protects the stack the loader runs on, from the address of a frame near
// its entry: the frames above it and the room UEFI guarantees below.
void protect_loader_stack(unsigned long long frame);
enum : unsigned long long { Loader_stack_size = 128 * 1024 };

// The first firmware range that overlaps r, or null.
Region *find_firmware_range(Region const &r);
// The same without settling the claims first: for a fixed address, whose
// claim is the check that counts (the firmware refuses what it took since).
Region *find_known_firmware_range(Region const &r);
