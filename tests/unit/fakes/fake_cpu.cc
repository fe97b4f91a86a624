/*
 * Answers register reads from the global fake_cpu and puts barriers, cache maintenance and
 * interrupt masking into its one ops list, so a test sees their order relative to each other;
 * translated addresses go to a list of their own.
 */
#include "fake_cpu.h"

#include <string.h>

Fake_cpu fake_cpu;

uint64_t read_sysreg(Sysreg reg) { return fake_cpu.sysreg[int(reg)]; }
uint64_t translate_read(uint64_t address) {
  fake_cpu.translated.push_back(address);
  return fake_cpu.translate ? fake_cpu.translate(address) : address & ~0xfffull;
}
void memory_barrier() { fake_cpu.ops.push_back({"barrier", 0, 0}); }
void dcache_clean_invalidate(uintptr_t addr, size_t size) {
  fake_cpu.ops.push_back({"clean+inval", addr, size});
}
void dcache_clean(uintptr_t addr, size_t size) { fake_cpu.ops.push_back({"clean", addr, size}); }
void icache_invalidate_all() { fake_cpu.ops.push_back({"icache", 0, 0}); }
void mask_interrupts() { fake_cpu.ops.push_back({"mask", 0, 0}); }
void move_bytes(void *dest, const void *src, size_t size) { memmove(dest, src, size); }
