// The plan's JSON strings: one writer for every text the plan's --json
// output carries, well-formed whatever bytes the text holds.
#pragma once

#include <string>

namespace plan {

// A JSON string: UTF-8 text as it is, control characters escaped, bytes
// that are no UTF-8 as U+FFFD (json_replaced then set: the JSON says so).
std::string json_string(const std::string &s);
extern bool json_replaced;

}  // namespace plan
