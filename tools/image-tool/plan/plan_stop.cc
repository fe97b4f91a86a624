// The loader's message where a boot stops, read from its console output:
// one rule for the plan's own stop and for a boot's log (q9image plan
// --stop-of); the runner reads logs by the same rule (q9run/outcomes.py
// fatal_message), and one table of logs holds the two to it
// (tests/emulator/test_stop_messages.py).
#include "plan_stop.h"

#include <string.h>

#include <vector>

namespace plan {

namespace {

// The log's lines before its first reboot prompt, without terminal escape
// sequences, carriage returns, trailing blanks and blank lines.
std::vector<std::string> lines_before_prompt(std::string const &log, bool *prompted) {
  size_t prompt = log.find("Key press reboots...");
  *prompted = prompt != std::string::npos;
  std::vector<std::string> lines;
  std::string line;
  auto end_line = [&]() {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    line.clear();
  };
  std::string head = log.substr(0, *prompted ? prompt : 0);
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\x1b') {
      // A control sequence (ESC [ parameters final) or a two-character one.
      if (i + 1 < head.size() && head[i + 1] == '[') {
        i += 2;
        while (i < head.size() && !(head[i] >= '@' && head[i] <= '~')) ++i;
      } else {
        ++i;
      }
    } else if (c == '\n') {
      end_line();
    } else if (c != '\r') {
      line += c;
    }
  }
  end_line();
  return lines;
}

bool starts_with(std::string const &s, const char *head) { return s.compare(0, strlen(head), head) == 0; }

// Lines the loader prints that are not its message: the lists it dumps
// below it (indented, under a "Regions of list" title) and the test
// firmware's own lines.
bool beside_the_message(std::string const &l) {
  return l[0] == ' ' || l[0] == '\t' || starts_with(l, "Regions of list ") || starts_with(l, "fw: ");
}

// A region line as the loader prints it, without its column padding.
std::string one_line(std::string const &region) {
  std::string out;
  bool blank = false;
  for (char c : region) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    bool opening = !out.empty() && (out.back() == '[' || out.back() == '{');
    if (blank && !out.empty() && !opening) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// "region overlap" with its cause: the two regions the loader printed
// before it ("New region for list ...<TAB>REGION", "overlaps with:<TAB>REGION").
std::string with_cause(std::string const &message, std::vector<std::string> const &lines,
                       size_t before) {
  if (message != "region overlap") return message;
  std::string added, stored;
  bool have_added = false, have_stored = false;
  for (size_t i = 0; i < before; ++i) {
    std::string const &l = lines[i];
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    std::string head = one_line(l.substr(0, tab));
    if (starts_with(head, "New region for list")) {
      added = l.substr(tab + 1);
      have_added = true;
      have_stored = false;
    } else if (head == "overlaps with:" && have_added) {
      stored = l.substr(tab + 1);
      have_stored = true;
    }
  }
  if (!have_added || !have_stored) return message;
  return message + ": " + one_line(added) + " overlaps with " + one_line(stored);
}

}  // namespace

std::string stop_message(std::string const &log) {
  bool prompted;
  std::vector<std::string> lines = lines_before_prompt(log, &prompted);
  size_t i = lines.size();
  while (i > 0 && beside_the_message(lines[i - 1])) --i;
  if (!prompted || i == 0) return "";
  --i;
  // A failed assertion's own line says which.
  if (lines[i] == "Assertion" && i > 0) return lines[i - 1];
  std::string message = lines[i];
  for (size_t k = i + 1; k < lines.size() && starts_with(lines[k], "       "); ++k)
    message += " " + one_line(lines[k]);
  return with_cause(message, lines, i);
}

}  // namespace plan
