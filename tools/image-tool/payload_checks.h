// What the loader would refuse at boot, refused when the image is built:
// the ELF images of kernel, root pager and root task and the kernel's info
// page and options record are checked with the loader's own readers, and
// loader options that the loader would ignore or misread are named.
#pragma once

#include <string>
#include <vector>

#include "host/stop.h"
#include "image_writer.h"

namespace q9image {

// A stop of the loader's code inside the tool: its panic or assertion text
// (the host stop handler, installed at the fatal path's start).
using Loader_stop = host::Stopped;

// Throws Error naming the module and the rule it breaks.
void check_boot_modules(const Build_request &request);

// Throws Error for a loader option the boot would stop at: a "-mem=" range
// that wraps or lies above any processor's physical address range (the
// board's own range is checked when the loader boots).
void check_loader_options(const std::string &cmdline);

// One warning per loader option the loader would ignore or read otherwise
// than it is written, as the loader's own reader finds them.
std::vector<std::string> loader_option_warnings(const std::string &cmdline);

// One warning per kernel option the loader would pass to the kernel cut short.
std::vector<std::string> kernel_option_warnings(const Build_request &request);

}  // namespace q9image
