// A Memory_claims that records each claim and, through a probe the test
// sets, what the claimed memory held at that moment; it counts the settling
// of the claims and runs what the test gives for it (the firmware taking
// pages, as a real firmware may during claims).
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "pkg/bootstrap/server/src/firmware_hooks.h"

struct Recorded_claim {
  unsigned long long begin, end;
  Claim_use use;
  bool probe;  // the probe's answer at the time of the claim

  bool operator==(const Recorded_claim &o) const {
    return begin == o.begin && end == o.end && use == o.use && probe == o.probe;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Recorded_claim &c) {
  return os << std::hex << "{" << c.begin << "-" << c.end << (c.use == Claim_use::Code ? " code" : " data")
            << (c.probe ? " written" : " clear") << "}" << std::dec;
}

class Recording_claims : public Memory_claims {
public:
  Recording_claims() { set_memory_claims(this); }
  ~Recording_claims() override { set_memory_claims(nullptr); }
  void claim(unsigned long long begin, unsigned long long end, Claim_use use) override {
    calls.push_back({begin, end, use, probe ? probe(begin, end) : false});
  }
  void settle() override {
    ++settles;
    if (on_settle) on_settle();
  }

  std::vector<Recorded_claim> calls;
  std::function<bool(unsigned long long, unsigned long long)> probe;
  unsigned settles = 0;
  std::function<void()> on_settle;
};
