// The loader's own message where a boot stops, from its console output.
#pragma once

#include <string>

namespace plan {

// The text before the log's first reboot prompt as the loader printed it:
// its message line (not the lists it dumps below it, nor the test
// firmware's lines), its continuation lines joined on; a failed
// assertion's own line; "region overlap" with the two regions printed
// before it. "" where the log shows no stop.
std::string stop_message(std::string const &log);

}  // namespace plan
