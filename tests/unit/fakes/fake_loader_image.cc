/*
 * Answers the loader's questions about its own addresses from one global that tests can change;
 * loaded_data_end follows loaded_image_end while its own field is 0.
 */
#include "fake_loader_image.h"

#include "pkg/bootstrap/server/src/loader_image.h"

Fake_loader_image fake_loader_image;

unsigned long image_base() { return fake_loader_image.image_base; }
unsigned long code_start() { return fake_loader_image.code_start; }
unsigned long loaded_image_end() { return fake_loader_image.loaded_image_end; }
unsigned long loaded_data_end() {
  return fake_loader_image.loaded_data_end ? fake_loader_image.loaded_data_end
                                           : fake_loader_image.loaded_image_end;
}
