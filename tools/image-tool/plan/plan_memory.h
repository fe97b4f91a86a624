// Physical memory of a planned boot: the loader's code reaches it only
// through its range operations (phys_memory.h), and the plan answers them
// from a model of the areas the board has (RAM, the firmware's areas). Each
// area is held sparsely: host pages are committed only where a byte was
// written, at host addresses of the host's choosing, so the plan depends on
// no host address layout (mmap_min_addr, ASLR, sanitizer shadows) and a
// plan of many GiB of RAM costs only what the boot writes. Bytes of the
// image file that the loader only moves stay in the file: a move of them is
// a move of their file range, and a read streams them from the file. An
// access outside every area is a Memory_fault with its address: the board
// would fault there.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "phys_memory.h"

namespace plan {

// Physical addresses the plan models lie below this (16 TiB, more than the
// boards it plans address).
constexpr uint64_t model_limit = 1ull << 44;

// An access of the loader's code outside everything modelled.
struct Memory_fault {
  uint64_t address;
};

// Reads size bytes of the image file at offset into to.
using File_reader = std::function<void(uint64_t offset, void *to, uint64_t size)>;

class Memory_model : public Phys_memory {
public:
  Memory_model() = default;
  Memory_model(Memory_model const &) = delete;
  Memory_model &operator=(Memory_model const &) = delete;
  ~Memory_model() override;

  // [first, last] is memory of the board; areas that meet or overlap merge.
  void add_area(uint64_t first, uint64_t last);
  // The file bytes [offset, offset + size) lie at pa, read only when needed.
  void add_file_bytes(uint64_t pa, uint64_t offset, uint64_t size);
  void set_file(File_reader reader) { file_ = std::move(reader); }
  // Whether [pa, pa + size) lies in one area.
  bool models(uint64_t pa, uint64_t size) const;
  // Host bytes committed for the areas (written pages, at most).
  uint64_t committed_bytes() const;
  // File bytes still left in the file.
  uint64_t file_bytes() const;

  void *view(uint64_t pa, uint64_t size) override;
  void move(uint64_t dest, uint64_t src, uint64_t size) override;
  void fill(uint64_t dest, uint8_t value, uint64_t size) override;
  void read(void *to, uint64_t src, uint64_t size) override;
  void write(uint64_t dest, const void *from, uint64_t size) override;
  uint64_t address_of(const void *p) override;

private:
  struct Area {
    uint64_t first, last;
    unsigned char *host = nullptr;  // the area's bytes, committed as written
    std::vector<bool> written;      // per block: a byte of it written
  };
  struct File_run {
    uint64_t end;     // one past the last byte
    uint64_t offset;  // of the first byte in the file
  };

  Area &area_of(uint64_t pa, uint64_t size);
  void map_areas();
  unsigned char *host_of(Area &a, uint64_t pa) { return a.host + (pa - a.first); }
  void mark_written(Area &a, uint64_t pa, uint64_t size);
  bool any_written(Area const &a, uint64_t pa, uint64_t size) const;
  // Splits the file runs at pa, so that one starts or ends there.
  void split_runs_at(uint64_t pa);
  // Drops the file runs over [pa, pa + size) (their bytes are overwritten).
  void drop_runs(uint64_t pa, uint64_t size);
  // Brings the file bytes over [pa, pa + size) into the area.
  void materialize(Area &a, uint64_t pa, uint64_t size);
  void move_piece(uint64_t dest, uint64_t src, uint64_t size);

  std::vector<Area> areas_;
  bool mapped_ = false;
  std::map<uint64_t, File_run> runs_;  // by first address
  File_reader file_;
};

// The model of the current plan, installed for the loader's range operations.
Memory_model &memory_model();

}  // namespace plan
