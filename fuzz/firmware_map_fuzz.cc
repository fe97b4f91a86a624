// The planner's firmware map reader on arbitrary text: read_firmware_map
// through a file, as `q9image plan --firmware-map` reads one, then every
// range it accepted set into a firmware model, whose map and free-page
// search the loader's firmware layer would query. A q9image::Error is the
// reader's answer to bad input; anything else is a finding.
//
// Input: the map file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common.h"
#include "plan/plan_firmware.h"

namespace {

volatile uint64_t sink;

// One file in memory, rewritten for every input; the reader opens it by name.
struct Input_file {
  Input_file() : fd(memfd_create("firmware-map", 0)), path("/proc/self/fd/" + std::to_string(fd)) {
    if (fd < 0) {
      perror("memfd_create");
      abort();
    }
  }
  void write(const uint8_t *data, size_t size) const {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) {
      perror("firmware map input");
      abort();
    }
  }
  int fd;
  std::string path;
};

// The model's answers on the ranges read: its map as the loader reads it
// (asked for the size first, as the loader does), and a free-page search.
void query_model(plan::Firmware_map_file const &file) {
  plan::Firmware_model model;
  unsigned n = 0;
  for (plan::Map_range const &r : file.ranges) {
    if (++n > 512) break;  // enough to exercise the merging; the reader has read them all
    model.set(r);
  }
  UINTN size = 0, key = 0, stride = 0;
  UINT32 version = 0;
  sink = model.get_map(&size, nullptr, &key, &stride, &version);
  std::vector<unsigned char> buffer(size + 1);
  sink = model.get_map(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                       &stride, &version);
  sink = model.highest_free(1) + model.highest_free(256, 1ull << 32);
  sink = file.has_stack + file.stack + file.has_devicetree + file.devicetree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const Input_file file;
  file.write(data, size);
  try {
    query_model(plan::read_firmware_map(file.path));
  } catch (q9image::Error const &e) {
    sink = e.what()[0];
  }
  return 0;
}
