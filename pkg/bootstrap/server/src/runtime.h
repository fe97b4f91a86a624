// What the C and C++ runtime needs on the board before any other code runs.
// Layer: boot driver [loader_core].
#pragma once

// Points the thread register at the image's thread-local block: the C library
// keeps errno there. First thing in efi_main, before any constructor.
void init_thread_pointer();
