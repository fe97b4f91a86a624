// The facts file, read once.
#include "plan_facts.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common.h"

namespace plan {

namespace {

using Facts = std::map<std::string, std::string>;

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-0 octal. Signs are refused first,
// since strtoull would turn "-1" into the largest 64-bit value. *v may be written even when the
// result is false.
bool parse_number(const std::string &text, uint64_t *v) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char *end = nullptr;
  errno = 0;
  *v = strtoull(text.c_str(), &end, 0);
  return *end == 0 && errno == 0;
}

Facts read_facts() {
  std::string path = board_facts_path();
  std::ifstream in(path);
  if (!in) throw q9image::Error(path + ": cannot read the boards' facts (install q9boot again)");
  Facts facts;
  unsigned number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Without a '#', find() gives npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string key, value, more;
    if (!(words >> key)) continue;
    // A repeated key is an error, so no later line can quietly replace an earlier value.
    if (!(words >> value) || (words >> more) || facts.count(key))
      throw q9image::Error(path + ":" + std::to_string(number) + ": want one KEY VALUE, each key once");
    facts[key] = value;
  }
  return facts;
}

std::string const &fact_text(const std::string &key) {
  // Read at the first lookup. If reading throws, the static stays unset and the next lookup tries
  // again. The map never changes afterwards, so the returned reference stays valid.
  static const Facts facts = read_facts();
  auto f = facts.find(key);
  if (f == facts.end()) throw q9image::Error(board_facts_path() + ": no fact '" + key + "'");
  return f->second;
}

[[noreturn]] void malformed(const std::string &key, const char *want) {
  throw q9image::Error(board_facts_path() + ": the value of '" + key + "' is not " + want);
}

}  // namespace

std::string board_facts_path() { return q9image::program_directory() + "/firmware/board-facts.txt"; }

uint64_t board_fact(const std::string &key) {
  uint64_t v;
  if (!parse_number(fact_text(key), &v)) malformed(key, "a number");
  return v;
}

Fact_range board_fact_range(const std::string &key) {
  std::string const &text = fact_text(key);
  size_t dash = text.find('-');
  Fact_range r;
  // LAST is inclusive: "0x0-0xfff" gives 0 and 0xfff, and FIRST may equal LAST.
  if (dash == std::string::npos || !parse_number(text.substr(0, dash), &r.first) ||
      !parse_number(text.substr(dash + 1), &r.last) || r.last < r.first)
    malformed(key, "a range FIRST-LAST");
  return r;
}

}  // namespace plan
