// Pages mapped on first touch: a fault handler maps the 2 MiB block around
// the address (or the one page, where the block meets a mapping), zeroed.
#include "plan_memory.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace plan {

namespace {

constexpr uint64_t block = 2ull << 20;
uint64_t page_size = 4096;
uint64_t lowest = 0x10000;

bool map_at(uint64_t a, uint64_t size) {
  void *p = mmap(reinterpret_cast<void *>(a), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (p != reinterpret_cast<void *>(a)) {  // a kernel without MAP_FIXED_NOREPLACE
    munmap(p, size);
    return false;
  }
  return true;
}

// One bit per 2 MiB block below model_limit: set once a page of it is mapped.
uint8_t touched_blocks[model_limit / block / 8];

void mark_touched(uint64_t a) { touched_blocks[a / block / 8] |= uint8_t(1u << (a / block % 8)); }

bool block_touched(uint64_t a) {
  return a < model_limit && (touched_blocks[a / block / 8] >> (a / block % 8) & 1u);
}

void write_text(const char *s) {
  ssize_t ignored = write(2, s, strlen(s));
  (void)ignored;
}

[[noreturn]] void cannot_model(uint64_t a) {
  char text[200];
  snprintf(text, sizeof text,
           "q9image plan: the loader's code touched address 0x%llx, which the plan cannot "
           "model%s\n",
           (unsigned long long)a,
           a < lowest ? " (the host maps nothing this low)" : "");
  write_text(text);
  _exit(3);
}

void on_fault(int, siginfo_t *info, void *) {
  uint64_t a = reinterpret_cast<uint64_t>(info->si_addr);
  if (a < lowest || a >= model_limit) cannot_model(a);
  uint64_t b = a & ~(block - 1);
  mark_touched(a);
  if (b >= lowest && map_at(b, block)) return;
  if (map_at(a & ~(page_size - 1), page_size)) return;
  cannot_model(a);
}

uint64_t host_min_address() {
  unsigned long v = 0x10000;
  if (FILE *f = fopen("/proc/sys/vm/mmap_min_addr", "r")) {
    if (fscanf(f, "%lu", &v) != 1) v = 0x10000;
    fclose(f);
  }
  return v < 4096 ? 4096 : v;
}

}  // namespace

void start_memory_model() {
  page_size = uint64_t(sysconf(_SC_PAGESIZE));
  lowest = (host_min_address() + page_size - 1) & ~(page_size - 1);
  static char alt_stack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

uint64_t lowest_modelled_address() { return lowest; }

namespace {

// Whether the loader's code (or the plan) has touched any page of
// [first, first + size): what was never touched holds zeros.
bool touched(uint64_t first, uint64_t size) {
  if (size == 0) return false;
  uint64_t last = first + (size - 1) < first ? ~0ull : first + (size - 1);
  for (uint64_t b = first & ~(block - 1);; b += block) {
    if (b >= model_limit) return true;  // not modelled: treated as holding data
    if (block_touched(b)) return true;
    if (last - b < block) return false;
  }
}

}  // namespace

void move_touched(uint64_t dest, uint64_t src, uint64_t size) {
  // Pieces end at the source's block boundaries, taken in the order that
  // keeps an overlapping move right.
  struct Piece {
    uint64_t offset, size;
  };
  auto piece_at = [&](uint64_t offset) -> Piece {
    uint64_t end = ((src + offset) & ~(block - 1)) + block - src;
    return {offset, (end < size ? end : size) - offset};
  };
  auto move = [&](Piece p) {
    if (touched(src + p.offset, p.size))
      memmove(at(dest + p.offset), at(src + p.offset), p.size);
  };
  if (dest <= src) {
    for (uint64_t o = 0; o < size;) {
      Piece p = piece_at(o);
      move(p);
      o += p.size;
    }
    return;
  }
  std::vector<Piece> pieces;
  for (uint64_t o = 0; o < size; o += pieces.back().size) pieces.push_back(piece_at(o));
  for (size_t i = pieces.size(); i-- > 0;) move(pieces[i]);
}

}  // namespace plan
