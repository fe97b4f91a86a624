// Everything that depends on the board or the processor sits behind Platform_arm.
#pragma once

#include <stdint.h>

#include "../boot_modules.h"
#include "../kernel_info.h"

enum class EL_Support : uint32_t { EL2 = 0, EL1 = 1, Unknown = 2 };

class Platform_arm {
public:
  virtual ~Platform_arm() {}
  virtual void init() = 0;
  virtual void setup_ram() = 0;
  virtual void after_ram_setup() {}
  virtual Boot_modules_image_mode *boot_modules() = 0;
  virtual bool probe() = 0;
  virtual unsigned long long image_to_phys(unsigned long long a) { return a; }
  virtual unsigned long long phys_to_loader(unsigned long long a) { return a; }
  virtual unsigned node_count() { return 1; }
  virtual unsigned first_node_number() { return 0; }
  virtual unsigned current_node() { return 0; }
  virtual void reboot() { for (;;) {} }
  virtual void add_internal_modules(Internal_module_list &) {}
  virtual void finish_kernel_config(q9_kernel_info_t *) {}
  virtual void setup_kernel_config(q9_kernel_info_t *kip);
  virtual void fill_kernel_options(Kernel_options *options);
  virtual void reserve_cpu_boot_area();
  [[noreturn]] virtual void start_kernel(unsigned long long entry);
  virtual bool spare_query() { return false; }

  // Cleans the data cache to the point of coherency over every range the
  // loader wrote for the kernel; start_kernel runs it before the entry.
  void clean_kernel_memory();

  EL_Support kernel_type = EL_Support::Unknown;
};

extern Platform_arm *current_platform;

// Link-time table of platform objects: entries are placed in the section
// "platform_table"; null entries are skipped.
#define PLATFORM_TABLE_ENTRY(obj) \
  __attribute__((used, section("platform_table"))) static Platform_arm *const platform_table_entry_##obj = &obj

void select_platform();
void select_platform(Platform_arm *const *first, Platform_arm *const *last);
[[noreturn]] void platform_reboot();
