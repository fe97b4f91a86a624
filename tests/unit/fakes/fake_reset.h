// Host stand-ins for the last steps of a reset: the wait after the board's
// reset writes and the PSCI call. Each step, and the fake firmware's
// ResetSystem, appends one line to reset_events, so tests see their order.
#pragma once

#include <string>
#include <vector>

extern std::vector<std::string> reset_events;
