// The boards' and firmwares' facts (firmware/board-facts.txt beside the plan
// program): load addresses, RAM, exception levels, the firmwares' rules'
// parameters. The runner and the recorder read the same file.
#pragma once

#include <stdint.h>

#include <string>

namespace plan {

struct Fact_range {
  uint64_t first, last;
};

// Where the file is read from.
std::string board_facts_path();

// The fact of that key; throws q9image::Error when the file cannot be read,
// is malformed or lacks the key.
uint64_t board_fact(const std::string &key);
Fact_range board_fact_range(const std::string &key);

}  // namespace plan
