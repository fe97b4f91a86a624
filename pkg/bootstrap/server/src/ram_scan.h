// The memory-size probe for boards whose RAM starts at 0 and repeats at its size.
#pragma once

void scan_ram();
