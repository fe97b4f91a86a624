// The plan's JSON strings.
#include "plan_json.h"

#include <stdio.h>

#include "common.h"

namespace plan {

// Only ever set, never cleared, so it covers all strings written so far.
bool json_replaced = false;

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (size_t i = 0, n; i < s.size(); i += n) {
    // n is the length of the sequence at i. Where it is 0, a single byte is replaced and reading
    // resumes at the next, so two bad bytes can give two replacements.
    n = q9image::utf8_sequence(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      out += "\\ufffd";
      json_replaced = true;
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\', out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char t[8];
      snprintf(t, sizeof t, "\\u%04x", c);
      out += t;
    } else {
      out.append(s, i, n);
    }
  }
  return out + "\"";
}

}  // namespace plan
