// Everything that depends on the board or the processor sits behind Platform_arm.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../address_map.h"

// Named here only; what includes this header and uses them includes theirs.
class Boot_modules_image_mode;
class Measurer;
class Region_list;
struct Internal_module_list;
struct Kernel_options;
struct q9_kernel_info_t;

enum class EL_Support : uint32_t { EL2 = 0, EL1 = 1, Unknown = 2 };

// One board on one processor. The boot driver calls the hooks in this
// order: probe and init (at selection), add_internal_modules, setup_ram,
// after_ram_setup, reserve_cpu_boot_area, boot_modules()->reserve, then per
// node setup_kernel_config, finish_kernel_config, fill_kernel_options, and
// before_final_regions, leave_firmware and start_kernel last. Addresses are physical unless a hook says otherwise;
// image_to_phys and phys_to_loader (Address_map) translate.
class Platform_arm : public Address_map {
public:
  // platform_name: the board's name as the kernel info page carries it.
  constexpr explicit Platform_arm(const char *platform_name = "") : platform_name_(platform_name) {}
  virtual ~Platform_arm() {}

  // Brings up what the loader needs of the board: the console at least.
  // Called once, right after probe() said yes.
  virtual void init() = 0;

  // Fills the RAM list (ram_list) with the board's RAM, in bytes,
  // when no "-mem=" option did. May print what it found.
  virtual void setup_ram() = 0;

  // After the RAM list is final and printed: board-specific reservations.
  virtual void after_ram_setup() {}

  // The provider of the boot modules; never null on a selected board.
  virtual Boot_modules_image_mode *boot_modules() = 0;

  // True when the loader runs on this board. Touches no device that might
  // not be there; called before init().
  virtual bool probe() = 0;

  // Nodes of the machine the boot sets up, numbered from
  // first_node_number(); at most max_nodes. current_node() is the node that boots.
  static constexpr unsigned max_nodes = 16;
  virtual unsigned node_count() { return 1; }
  virtual unsigned first_node_number() { return 0; }
  virtual unsigned current_node() { return 0; }

  // Resets the board; when it returns, the loader halts (support.h).
  virtual void reboot() { for (;;) {} }

  // Modules that are not part of the boot image, added to the block's end.
  virtual void add_internal_modules(Internal_module_list &) {}

  // Per node, before the root pager and root task load: fills the KIP's
  // processor words and decides the kernel's exception level; panics when
  // the kernel needs EL2 and the loader runs below it.
  virtual void setup_kernel_config(q9_kernel_info_t *kip);
  // Per node, after the root pager and root task are loaded.
  virtual void finish_kernel_config(q9_kernel_info_t *) {}
  // Per node, last: the kernel options record's platform word.
  virtual void fill_kernel_options(Kernel_options *options);

  // Enters the area the secondary processors start from (link-time
  // cpu_boot_start/cpu_boot_end), if the image has one, as ".cpu_boot".
  virtual void reserve_cpu_boot_area();

  // The UART description for the kernel options record, kopts::uart_size
  // bytes in the record's layout; zero bytes when the board has none.
  virtual void kernel_uart(unsigned char *out) const;
  // Flags of the kernel options record the board sets (kopts::F_*).
  virtual uint32_t kernel_uart_flags() const { return 0; }

  // Before the final regions list is printed: a board whose firmware stays
  // for the kernel enters its areas as they are now, which the kernel is
  // then told of.
  virtual void before_final_regions() {}

  // The memory the kernel is told of as the board reads it at the very end.
  struct Final_memory {
    Region_list const *ram = nullptr;
    Region_list const *areas = nullptr;  // the firmware's areas (Arch regions)
  };
  // After the last message, right before start_kernel: the board leaves its
  // firmware. True when it has read the final memory into *final (the boot
  // then writes each KIP's RAM and Arch descriptors anew from it). From the
  // call on nothing may print: the firmware's console may be gone. A board
  // that cannot leave its firmware stops the boot here, while it can say so.
  virtual bool leave_firmware(Final_memory *) { return false; }

  // Cleans what the loader wrote for the kernel to the point of coherency,
  // invalidates the instruction cache and jumps to entry (physical).
  [[noreturn]] virtual void start_kernel(unsigned long long entry);

  // Not asked by the boot; no board answers yes. Kept for its slot: the
  // operations a board adds of its own follow these in a fixed order.
  virtual bool spare_query() { return false; }

  // The firmware's TPM, or null when it offers none (looked up at the first
  // call); measures_by_default: whether the boot measures without "-measure".
  virtual Measurer *tpm() { return nullptr; }
  virtual bool measures_by_default() const { return false; }

  // Cleans the data cache to the point of coherency over every range the
  // loader wrote for the kernel (kernel_memory.cc); start_kernel runs it
  // before the entry.
  void clean_kernel_memory();

  // The name init_kip writes into every node's kernel info page.
  const char *platform_name() const { return platform_name_; }

  EL_Support kernel_type = EL_Support::Unknown;
  // "-keepbootservices": the kernel starts with the firmware's boot services
  // still there (a board without them ignores it). Set before setup_ram.
  bool keep_boot_services = false;

private:
  const char *platform_name_;
};

extern Platform_arm *current_platform;

// The name of the region reserve_cpu_boot_area enters.
extern const char cpu_boot_region_name[];

// Link-time table of platform objects: entries are placed in the section
// "platform_table"; null entries are skipped.
#define PLATFORM_TABLE_ENTRY(obj) \
  __attribute__((used, section("platform_table"))) static Platform_arm *const platform_table_entry_##obj = &obj

void select_platform();
// The selected platform. Without one nothing can go on, not even the reboot
// prompt, which resets through the platform: "No platform found, hangup."
// and the loader stops here for good.
Platform_arm &selected_platform();
void select_platform(Platform_arm *const *first, Platform_arm *const *last);
// The reset hook of the selected board: its reboot, which returns only when
// the board did not reset; machine_reset (reset.h) then stops.
void platform_reboot();
