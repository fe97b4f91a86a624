/*
 * Gives the fuzz targets a process-wide loader environment and the means to restrict which
 * simulated RAM a run may touch. enter_loader performs the one-time setup on its first call and
 * installs the platform again for each run; leave_loader flushes the output and takes the platform
 * away. Region lists and ASan poisoning outlast a run, so a target that depends on them calls
 * reset_lists before its reader works.
 */
#include "harness.h"

#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "host/null_console.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "pkg/bootstrap/server/src/support.h"

namespace fuzz {
namespace {

class Fuzz_platform : public Platform_arm {
public:
  void init() override {}
  void setup_ram() override {}
  Boot_modules_image_mode *boot_modules() override { return &modules; }
  bool probe() override { return true; }
  void reboot() override {}  // no reset registers: the stop handler ends the run

  Boot_modules_image_mode modules;
};

host::Null_console console;
Fuzz_platform platform;

ssize_t to_console(void *, const char *buf, size_t size) {
  console_write(1, buf, size);
  return ssize_t(size);
}

void map_ram() {
  void *want = reinterpret_cast<void *>(ram_base);
  void *got = mmap(want, ram_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // An occupied range gives MAP_FAILED, and a kernel that doesn't know MAP_FIXED_NOREPLACE may map
  // elsewhere; this comparison catches both.
  if (got != want) {
    fprintf(stderr, "fuzz harness: cannot map simulated RAM at %#llx\n",
            (unsigned long long)ram_base);
    abort();
  }
  // Nothing may touch the hole: a write there is a crash, not a quiet success.
  mprotect(reinterpret_cast<void *>(hole_begin), hole_end - hole_begin, PROT_NONE);
}

}  // namespace

void init_once() {
  static bool done;
  if (done) return;
  done = true;
  map_ram();
  // The loader prints through the C library, which reaches console_write as
  // on the board.
  cookie_io_functions_t io = {nullptr, to_console, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  // Fully buffered, so output reaches console_write only when the buffer fills or stdout is
  // flushed, as leave_loader does.
  setvbuf(f, nullptr, _IOFBF, 4096);
  stdout = f;
  set_console_device(&console);
  host::install_stop(host::Stop_at::reset);
}

void reset_lists() {
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
  // Region ends are inclusive: the two parts are 0x40000000-0x402fffff and 0x40400000-0x407fffff.
  ram_list.add(Region(ram_base, hole_begin - 1, ".ram", Region::Ram));
  ram_list.add(Region(hole_end, ram_base + ram_size - 1, ".ram", Region::Ram));
  module_order.clear();
  // Lifts whatever poison allow_only_regions left behind for an earlier input.
  allow(ram_base, hole_begin);
  allow(hole_end, ram_base + ram_size);
}

unsigned long long console_bytes() { return console.bytes; }

void poison(uint64_t begin, uint64_t end_exclusive) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(begin), end_exclusive - begin);
}

void allow(uint64_t begin, uint64_t end_exclusive) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(begin), end_exclusive - begin);
}

static void clip_to_ram(uint64_t &b, uint64_t &e) {
  if (b < ram_base) b = ram_base;
  if (e > ram_base + ram_size) e = ram_base + ram_size;
}

void allow_only_regions(bool (*filter)(Region const &)) {
  poison(ram_base, hole_begin);
  poison(hole_end, ram_base + ram_size);
  for (Region const &r : regions_list) {
    if (!filter(r)) continue;
    uint64_t b = r.begin(), e = r.end() + 1;
    // For a region ending at the top of the address space, end + 1 wraps to 0 and the region would
    // be skipped as empty.
    if (r.end() == ~0ull) e = ~0ull;
    clip_to_ram(b, e);
    if (b >= e) continue;
    // The hole stays unmapped whatever a region claims.
    if (b < hole_begin) allow(b, e < hole_begin ? e : hole_begin);
    // A region spanning the hole is opened in two pieces: 0x402ff000-0x40400fff allows 0x1000
    // bytes on each side.
    if (e > hole_end) allow(b > hole_end ? b : hole_end, e);
  }
}

void enter_loader() {
  init_once();
  current_platform = &platform;
  set_reset_hook(platform_reboot);
}

void leave_loader() {
  fflush(stdout);
  current_platform = nullptr;
}

}  // namespace fuzz
