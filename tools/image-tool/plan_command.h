// `q9image plan` and the planned boot that `build` checks an image with:
// both run q9image-plan, the loader's boot driver built for the host.
#pragma once

#include <string>
#include <vector>

namespace q9image {

// Replaces the process with q9image-plan and the arguments.
[[noreturn]] void plan_command(int argc, char **argv);

struct Plan_result {
  int status = 0;       // q9image-plan's exit status: 0 started, 1 stopped
  std::string output;   // its standard output
  std::string errors;   // its standard error
};

// Runs q9image-plan with the arguments and waits for it; image_fd, when not
// -1, is its descriptor 3 (an argument "/proc/self/fd/3" names the file).
Plan_result run_plan(const std::vector<std::string> &args, int image_fd = -1);

// The text after "the boot would stop: " in a plan's errors, or "".
std::string plan_stop_message(const Plan_result &r);

}  // namespace q9image
