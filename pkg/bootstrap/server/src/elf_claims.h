// Claims from the firmware the memory an image's segments will occupy.
// Layer: modules [loader_modules].
#pragma once

#include "boot_modules.h"

// Claims the pages of every segment of mod, moved by offset, as loader code,
// as soon as reserve_binary has reserved them: segments whose pages touch or
// overlap go in one claim. A segment outside RAM is left to the copy, which reports it.
void claim_image_segments(Module_desc const &mod, unsigned long long offset);
