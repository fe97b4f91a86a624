// Host stand-in for the running loader image's addresses.
#pragma once

struct Fake_loader_image {
  unsigned long image_base = 0;
  unsigned long code_start = 0x1000;
  unsigned long loaded_image_end = 0x300000;
  unsigned long loaded_data_end = 0;  // 0: the same as loaded_image_end
};

extern Fake_loader_image fake_loader_image;
