// The plan's memory model: areas reserved in the host's address space
// without backing (the kernel commits a page when it is first written),
// reached only by translation; file runs for the image bytes not read yet.
#include "plan_memory.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <stdexcept>

namespace plan {

namespace {

// The unit of the written marks: a move of a block never written is a fill
// with zeros, which costs nothing where the target was not written either;
// small, so that the padding written between two modules left in the file
// costs little when they move.
constexpr uint64_t block = 64 * 1024;

uint64_t end_of(uint64_t pa, uint64_t size) { return pa + size; }

}  // namespace

Memory_model::~Memory_model() {
  for (Area &a : areas_)
    if (a.host) munmap(a.host, a.last - a.first + 1);
}

void Memory_model::add_area(uint64_t first, uint64_t last) {
  if (mapped_) throw std::logic_error("memory areas added after the first access");
  if (last < first || last >= model_limit) throw Memory_fault{last < first ? first : last};
  Area a;
  a.first = first;
  a.last = last;
  areas_.push_back(std::move(a));
}

void Memory_model::map_areas() {
  std::sort(areas_.begin(), areas_.end(),
            [](Area const &a, Area const &b) { return a.first < b.first; });
  std::vector<Area> merged;
  for (Area const &a : areas_) {
    if (!merged.empty() && a.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, a.last);
      continue;
    }
    merged.push_back(a);
  }
  for (Area &a : merged) {
    uint64_t size = a.last - a.first + 1;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot reserve host memory for the plan");
    a.host = static_cast<unsigned char *>(p);
    a.written.assign((a.last - (a.first & ~(block - 1))) / block + 1, false);
  }
  areas_ = std::move(merged);
  mapped_ = true;
}

bool Memory_model::models(uint64_t pa, uint64_t size) const {
  uint64_t last = size ? pa + (size - 1) : pa;
  if (last < pa) return false;
  for (Area const &a : areas_)
    if (a.first <= pa && last <= a.last) return true;
  return false;
}

Memory_model::Area &Memory_model::area_of(uint64_t pa, uint64_t size) {
  if (!mapped_) map_areas();
  uint64_t last = size ? pa + (size - 1) : pa;
  if (last < pa) throw Memory_fault{pa};
  for (Area &a : areas_) {
    if (a.first <= pa && pa <= a.last) {
      if (last > a.last) throw Memory_fault{a.last + 1};
      return a;
    }
  }
  throw Memory_fault{pa};
}

void Memory_model::mark_written(Area &a, uint64_t pa, uint64_t size) {
  if (!size) return;
  uint64_t base = a.first & ~(block - 1);
  for (uint64_t b = (pa - base) / block, e = (pa + size - 1 - base) / block; b <= e; ++b)
    a.written[b] = true;
}

bool Memory_model::any_written(Area const &a, uint64_t pa, uint64_t size) const {
  if (!size) return false;
  uint64_t base = a.first & ~(block - 1);
  for (uint64_t b = (pa - base) / block, e = (pa + size - 1 - base) / block; b <= e; ++b)
    if (a.written[b]) return true;
  return false;
}

void Memory_model::add_file_bytes(uint64_t pa, uint64_t offset, uint64_t size) {
  if (!size) return;
  area_of(pa, size);
  drop_runs(pa, size);
  runs_[pa] = {end_of(pa, size), offset};
}

void Memory_model::split_runs_at(uint64_t pa) {
  auto i = runs_.upper_bound(pa);
  if (i == runs_.begin()) return;
  --i;
  if (i->first == pa || i->second.end <= pa) return;
  File_run tail = {i->second.end, i->second.offset + (pa - i->first)};
  i->second.end = pa;
  runs_[pa] = tail;
}

void Memory_model::drop_runs(uint64_t pa, uint64_t size) {
  if (runs_.empty() || !size) return;
  uint64_t end = end_of(pa, size);
  split_runs_at(pa);
  split_runs_at(end);
  runs_.erase(runs_.lower_bound(pa), runs_.lower_bound(end));
}

void Memory_model::materialize(Area &a, uint64_t pa, uint64_t size) {
  if (runs_.empty() || !size) return;
  uint64_t end = end_of(pa, size);
  split_runs_at(pa);
  split_runs_at(end);
  for (auto i = runs_.lower_bound(pa); i != runs_.end() && i->first < end;) {
    file_(i->second.offset, host_of(a, i->first), i->second.end - i->first);
    mark_written(a, i->first, i->second.end - i->first);
    i = runs_.erase(i);
  }
}

void *Memory_model::view(uint64_t pa, uint64_t size) {
  Area &a = area_of(pa, size);
  materialize(a, pa, size);
  mark_written(a, pa, size ? size : 1);  // the caller may write through it
  return host_of(a, pa);
}

void Memory_model::read(void *to, uint64_t src, uint64_t size) {
  Area &a = area_of(src, size);
  auto out = static_cast<unsigned char *>(to);
  uint64_t end = end_of(src, size);
  // File runs are read from the file and stay there.
  for (uint64_t pos = src; pos < end;) {
    auto i = runs_.upper_bound(pos);
    if (i != runs_.begin() && std::prev(i)->second.end > pos) {
      auto r = std::prev(i);
      uint64_t stop = std::min(end, r->second.end);
      file_(r->second.offset + (pos - r->first), out + (pos - src), stop - pos);
      pos = stop;
      continue;
    }
    uint64_t stop = i != runs_.end() ? std::min(end, i->first) : end;
    memcpy(out + (pos - src), host_of(a, pos), stop - pos);
    pos = stop;
  }
}

void Memory_model::write(uint64_t dest, const void *from, uint64_t size) {
  Area &a = area_of(dest, size);
  drop_runs(dest, size);
  mark_written(a, dest, size);
  memcpy(host_of(a, dest), from, size);
}

void Memory_model::fill(uint64_t dest, uint8_t value, uint64_t size) {
  Area &a = area_of(dest, size);
  drop_runs(dest, size);
  uint64_t end = end_of(dest, size);
  for (uint64_t pos = dest; pos < end;) {
    uint64_t stop = std::min(end, (pos & ~(block - 1)) + block);
    // Zeros over a block never written: it holds them already.
    if (value || any_written(a, pos, stop - pos)) {
      memset(host_of(a, pos), value, stop - pos);
      mark_written(a, pos, stop - pos);
    }
    pos = stop;
  }
}

// One piece of a move, within one block of the source: its file runs move
// as runs, its written bytes through a buffer (the two ranges may overlap),
// a block never written as zeros.
void Memory_model::move_piece(uint64_t dest, uint64_t src, uint64_t size) {
  Area &from = area_of(src, size);
  Area &to = area_of(dest, size);
  struct Run {
    uint64_t at, size, offset;
  };
  std::vector<Run> file_part;
  uint64_t end = end_of(src, size);
  auto i = runs_.upper_bound(src);
  if (i != runs_.begin() && std::prev(i)->second.end > src) {
    auto r = std::prev(i);
    uint64_t stop = std::min(end, r->second.end);
    file_part.push_back({0, stop - src, r->second.offset + (src - r->first)});
  }
  for (; i != runs_.end() && i->first < end; ++i) {
    uint64_t stop = std::min(end, i->second.end);
    file_part.push_back({i->first - src, stop - i->first, i->second.offset});
  }
  bool bytes = any_written(from, src, size);
  static std::vector<unsigned char> buffer;
  if (bytes) {
    buffer.resize(size);
    memcpy(buffer.data(), host_of(from, src), size);
  }
  drop_runs(dest, size);
  if (bytes) {
    memcpy(host_of(to, dest), buffer.data(), size);
    mark_written(to, dest, size);
  } else {
    fill(dest, 0, size);
  }
  for (Run const &r : file_part) runs_[dest + r.at] = {dest + r.at + r.size, r.offset};
}

void Memory_model::move(uint64_t dest, uint64_t src, uint64_t size) {
  if (!size || dest == src) {
    area_of(src, size);
    area_of(dest, size);
    return;
  }
  area_of(src, size);
  area_of(dest, size);
  // Pieces end at the source's block boundaries, taken in the order that
  // keeps an overlapping move right.
  auto piece_size = [&](uint64_t offset) {
    uint64_t stop = ((src + offset) & ~(block - 1)) + block - src;
    return std::min(stop, size) - offset;
  };
  if (dest < src) {
    for (uint64_t o = 0; o < size;) {
      uint64_t n = piece_size(o);
      move_piece(dest + o, src + o, n);
      o += n;
    }
    return;
  }
  std::vector<uint64_t> starts;
  for (uint64_t o = 0; o < size; o += piece_size(o)) starts.push_back(o);
  for (size_t k = starts.size(); k-- > 0;) {
    uint64_t o = starts[k];
    move_piece(dest + o, src + o, piece_size(o));
  }
}

uint64_t Memory_model::address_of(const void *p) {
  if (!p) return 0;
  auto h = static_cast<const unsigned char *>(p);
  for (Area const &a : areas_)
    if (a.host && a.host <= h && h - a.host <= int64_t(a.last - a.first) + 1)
      return a.first + uint64_t(h - a.host);
  throw std::logic_error(
      "the loader took the physical address of a pointer outside the plan's memory");
}

uint64_t Memory_model::committed_bytes() const {
  uint64_t n = 0;
  for (Area const &a : areas_)
    n += uint64_t(std::count(a.written.begin(), a.written.end(), true)) * block;
  return n;
}

uint64_t Memory_model::file_bytes() const {
  uint64_t n = 0;
  for (auto const &r : runs_) n += r.second.end - r.first;
  return n;
}

Memory_model &memory_model() {
  static Memory_model *model = new Memory_model;
  return *model;
}

}  // namespace plan
