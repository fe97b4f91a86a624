// The planner's boot log reader on arbitrary text: what `q9image plan
// --from-log` takes from a boot's console log (the image's load address,
// the RAM lines, the firmware's areas of the last regions list), and the
// picture `plan --svg` draws from the same log. A q9image::Error is the
// reader's answer to bad input; anything else is a finding.
//
// Input: four bytes, little-endian: where the module information header
// lies from the image's base; then the log.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common.h"
#include "plan/plan_boot_log.h"
#include "plan/plan_picture.h"

namespace {

volatile uint64_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint64_t modinfo_offset = uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16 |
                            uint64_t(data[3]) << 24;
  std::string log(reinterpret_cast<const char *>(data + 4), size - 4);
  try {
    plan::Boot_log_firmware f = plan::firmware_from_log(log, modinfo_offset);
    sink = f.loaded_at + f.ram.size() + f.areas.size();
  } catch (q9image::Error const &e) {
    sink = e.what()[0];
  }
  try {
    sink = plan::render_svg(plan::picture_from_log(log)).size();
  } catch (q9image::Error const &e) {
    sink = e.what()[0];
  }
  return 0;
}
