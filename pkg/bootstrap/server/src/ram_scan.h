// The memory-size probe for boards whose RAM starts at 0 and repeats at its size.
// Layer: platform and board [loader_platform].
#pragma once

// Probes RAM below 2 GiB, prints what it found and adds it as one ".ram"
// region to the RAM list.
void scan_ram();
