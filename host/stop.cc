#include "stop.h"

#include <stdarg.h>
#include <stdio.h>

#include "pkg/bootstrap/server/src/reset.h"

namespace host {
namespace {

Stop_at stop_at = Stop_at::reset;
std::string fatal_message;

std::string take_message() {
  std::string m;
  m.swap(fatal_message);
  return m;
}

std::string formatted(const char *fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  int size = vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  std::string text(size > 0 ? size_t(size) : 0, '\0');
  if (size > 0) vsnprintf(&text[0], text.size() + 1, fmt, args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t first = text.find_first_not_of('\n');
  return first == std::string::npos ? std::string() : text.substr(first);
}

void on_stop(Stop_point point, const char *fmt, va_list args) {
  if (point == Stop_point::Fatal) {
    // An assertion tells its expression, then panics with "Assertion": the
    // first message of a path is the one that says what happened.
    if (fatal_message.empty()) fatal_message = formatted(fmt, args);
    if (stop_at == Stop_at::fatal) throw Stopped{take_message()};
    return;
  }
  throw Stopped{take_message()};
}

}  // namespace

void install_stop(Stop_at where) {
  stop_at = where;
  fatal_message.clear();
  set_stop_handler(on_stop);
}

void remove_stop() {
  set_stop_handler(nullptr);
  fatal_message.clear();
}

}  // namespace host
