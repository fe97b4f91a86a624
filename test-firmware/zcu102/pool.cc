// Pool memory: AllocatePool and FreePool.
#include "services.h"

namespace {

// Pool memory: a fixed area in the OCM, out of the loader's reach. Freed
// blocks are only reused when they were the last ones handed out, which
// covers gnu-efi's allocate-use-free pattern (a few hundred bytes at a
// time). Small, so that the OCM has room for the protection model's page
// tables.
alignas(16) uint8_t pool[8 * 1024];
size_t pool_used;

struct Pool_block {
  uint64_t size;
  uint64_t in_use;
};

EFI_STATUS take_pool(UINTN size, void **buffer) {
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  size_t need = sizeof(Pool_block) + ((size + 15) & ~size_t{15});
  if (size > sizeof pool || need > sizeof pool - pool_used) {
    print("fw: AllocatePool: no pool memory left for 0x%lx bytes\n", size);
    return EFI_OUT_OF_RESOURCES;
  }
  auto block = reinterpret_cast<Pool_block *>(pool + pool_used);
  *block = {need, 1};
  pool_used += need;
  *buffer = block + 1;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  return traced("BootServices.AllocatePool", size, take_pool(size, buffer));
}

namespace {

EFI_STATUS give_back_pool(void *buffer) {
  Pool_block *block = nullptr;
  for (size_t at = 0; at < pool_used && !block;) {
    auto b = reinterpret_cast<Pool_block *>(pool + at);
    if (b + 1 == buffer)
      block = b;
    at += b->size;
  }
  if (!block || !block->in_use)
    return EFI_INVALID_PARAMETER;
  block->in_use = 0;
  // Give back every free block at the top.
  while (pool_used) {
    size_t at = 0, last = 0;
    while (at < pool_used) {
      last = at;
      at += reinterpret_cast<Pool_block *>(pool + at)->size;
    }
    auto top = reinterpret_cast<Pool_block *>(pool + last);
    if (top->in_use)
      break;
    pool_used = last;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI free_pool(void *buffer) {
  return traced("BootServices.FreePool", reinterpret_cast<uint64_t>(buffer),
                give_back_pool(buffer));
}
