// A register block that records every access in order (kind, width, offset,
// value) and answers reads from per-register scripts.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <ostream>
#include <vector>

#include "pkg/bootstrap/server/src/drivers/register_block.h"

struct Reg_access {
  enum Kind { Read, Write };
  Kind kind;
  unsigned width;  // bits
  unsigned long offset;
  uint32_t value;

  bool operator==(const Reg_access &o) const {
    return kind == o.kind && width == o.width && offset == o.offset && value == o.value;
  }
};

inline Reg_access r32(unsigned long offset, uint32_t value) {
  return {Reg_access::Read, 32, offset, value};
}
inline Reg_access w32(unsigned long offset, uint32_t value) {
  return {Reg_access::Write, 32, offset, value};
}
inline Reg_access r8(unsigned long offset, uint32_t value) {
  return {Reg_access::Read, 8, offset, value};
}
inline Reg_access w8(unsigned long offset, uint32_t value) {
  return {Reg_access::Write, 8, offset, value};
}
inline Reg_access r16(unsigned long offset, uint32_t value) {
  return {Reg_access::Read, 16, offset, value};
}
inline Reg_access w16(unsigned long offset, uint32_t value) {
  return {Reg_access::Write, 16, offset, value};
}

inline std::ostream &operator<<(std::ostream &os, const Reg_access &a) {
  return os << (a.kind == Reg_access::Read ? "read" : "write") << a.width << "(0x" << std::hex
            << a.offset << ") = 0x" << a.value << std::dec;
}

class Recording_register_block : public Register_block {
public:
  // Reads of offset return these values front first; the last one repeats.
  // Registers without a script read as 0.
  void script(unsigned long offset, std::deque<uint32_t> values) { scripts[offset] = values; }

  uint32_t read8(unsigned long offset) override { return read(8, offset) & 0xff; }
  uint32_t read16(unsigned long offset) override { return read(16, offset) & 0xffff; }
  uint32_t read32(unsigned long offset) override { return read(32, offset); }
  void write8(unsigned long offset, uint32_t value) override { write(8, offset, value & 0xff); }
  void write16(unsigned long offset, uint32_t value) override {
    write(16, offset, value & 0xffff);
  }
  void write32(unsigned long offset, uint32_t value) override { write(32, offset, value); }
  unsigned long reg_address(unsigned long offset) override { return 0x10000000 + offset; }

  std::vector<Reg_access> writes() const {
    std::vector<Reg_access> w;
    for (const Reg_access &a : log)
      if (a.kind == Reg_access::Write) w.push_back(a);
    return w;
  }

  void clear() {
    log.clear();
    reads.clear();
  }

  std::vector<Reg_access> log;
  // Number of reads per offset, also counted when log_reads is off.
  std::map<unsigned long, unsigned long> reads;
  // Off for waits that read millions of times: only the count is kept.
  bool log_reads = true;

private:
  uint32_t read(unsigned width, unsigned long offset) {
    uint32_t v = 0;
    auto s = scripts.find(offset);
    if (s != scripts.end() && !s->second.empty()) {
      v = s->second.front();
      if (s->second.size() > 1) s->second.pop_front();
    }
    ++reads[offset];
    if (log_reads) log.push_back({Reg_access::Read, width, offset, v});
    return v;
  }

  void write(unsigned width, unsigned long offset, uint32_t value) {
    log.push_back({Reg_access::Write, width, offset, value});
  }

  std::map<unsigned long, std::deque<uint32_t>> scripts;
};
