// What the loader's readers expect of the rest of the loader, as the tool
// provides it: the board-only pieces, which a check never reaches. A panic
// or a failed assertion ends the check through the host stop handler
// (q9image.cc installs it), not here.
#include <string.h>

#include "ARCH-arm64/platform.h"
#include "loader_image.h"
#include "payload_checks.h"

using q9image::Loader_stop;

Platform_arm *current_platform = nullptr;

// The loader's own image: the checks never place anything beside it.
unsigned long image_base() { throw Loader_stop{"the loader image is not part of a check"}; }
unsigned long code_start() { throw Loader_stop{"the loader image is not part of a check"}; }
unsigned long loaded_image_end() { throw Loader_stop{"the loader image is not part of a check"}; }
unsigned long loaded_data_end() { throw Loader_stop{"the loader image is not part of a check"}; }

void move_bytes(void *dest, const void *src, size_t size) { memmove(dest, src, size); }
