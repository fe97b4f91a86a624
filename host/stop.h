// How a run of the loader's code ends in a host program (unit tests, fuzz
// targets, the image tool's checks, the planner): one stop handler in the
// loader's reset path (reset.h), installed here, which throws Stopped
// through the loader's frames back into the program.
#pragma once

#include <string>

namespace host {

// The end of a run: the message of its last fatal path (panic or assertion,
// newlines at its ends dropped; empty when there was none).
struct Stopped {
  std::string message;
};

enum class Stop_at {
  fatal,  // as a fatal path begins, before the loader prints anything of it
  reset,  // where the reboot prompt resets the machine, after all its text
};

// Installs the stop handler; a later call replaces it.
void install_stop(Stop_at where);
// Takes it out again: a fatal path then runs to the loader's endless wait.
void remove_stop();

}  // namespace host
