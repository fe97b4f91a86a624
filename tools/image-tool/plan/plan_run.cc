// The planned boot: the image laid out at its load address as the firmware
// lays it out, the firmware's map, the board (a plan platform on the
// loader's own board code) and the loader's start-up and boot driver.
#include "plan_run.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ARCH-arm64/platform.h"
#include "boot_image.h"
#include "boot_lists.h"
#include "firmware_regions.h"
#include "fw-uefi/efi_claims.h"
#include "fw-uefi/efi_memory_map.h"
#include "fw-uefi/efi_ram_map.h"
#include "image_reader.h"
#include "include/kip_layout.h"
#include "include/le_bytes.h"
#include "include/mbi_layout.h"
#include "loader_image.h"
#include "loader_options.h"
#include "pe_file.h"
#include "plan_boot_log.h"
#include "plan_machine.h"
#include "plan_measure.h"
#include "plan_memory.h"
#include "plan_test_firmware.h"
#include "plan_virt_firmware.h"
#include "fw-uefi/efi_state.h"
#include "plat-generic/generic_console.h"
#include "plat-generic/platform_generic.h"
#include "plat-zynqmp/platform_zynqmp.h"
#include "preset.h"
#include "serial_device.h"
#include "startup.h"
#include "support.h"

namespace plan {

namespace {

constexpr uint64_t page = 4096;
constexpr uint64_t gib = 1ull << 30;
// Where the runner's firmwares load the image on the emulated boards.
constexpr uint64_t zcu102_load_address = 0x40000000;
// QEMU's virt board: RAM from 1 GiB.
constexpr uint64_t virt_ram_first = 0x40000000;

// Where the map does not say, the firmware's copy of its devicetree lies
// this far below the image, in pages the firmware keeps, clear of the
// loader's stack.
constexpr uint64_t devicetree_gap = 1ull << 20;

// Ends of the planned boot, thrown through the loader's frames.
struct Kernel_started {};
struct Boot_stopped {};

// A console that answers every key request at once, as a user at the board
// would; the loader's text goes to the C library's output, captured.
class Plan_console : public Serial_device {
public:
  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool) override { return 'k'; }
  bool char_ready() override { return true; }
  int write(const char *, unsigned long count, bool) override { return int(count); }
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }
};
Plan_console plan_console;

Outcome *outcome;
bool plan_has_tpm;

Measurer *plan_tpm_if_offered() { return plan_has_tpm ? &plan_tpm : nullptr; }


void record_first_kip(q9_kernel_info_t *kip) {
  if (!outcome->kip) outcome->kip = reinterpret_cast<uint64_t>(kip);
}

// The ZynqMP board with the loader's own RAM probe, UART description and
// flags; what reaches hardware (the UART, the reset registers, the jump)
// ends in the plan instead.
class Plan_zynqmp : public Platform_zynqmp {
public:
  void init() override { set_console_device(&plan_console); }
  void reboot() override { throw Boot_stopped{}; }
  void setup_kernel_config(q9_kernel_info_t *kip) override {
    record_first_kip(kip);
    Platform_zynqmp::setup_kernel_config(kip);
  }
  [[noreturn]] void start_kernel(unsigned long long) override { throw Kernel_started{}; }
  Measurer *tpm() override { return plan_tpm_if_offered(); }
};

// Any UEFI Arm machine: the loader's own generic board, whose RAM and
// firmware areas come from the firmware's memory map (the plan's); the
// machine describes no UART to the plan, so the console stays the plan's.
EFI_SYSTEM_TABLE plan_system_table;
Efi_state plan_efi_state;

class Plan_generic : public Platform_generic {
public:
  Plan_generic() : Platform_generic(&plan_efi_state, &plan_console) {}
  // The UART the machine describes goes into the kernel's record; the
  // loader's text stays in the plan's console.
  void init() override {
    set_console_device(&plan_console);
    if (read_description()) report_console_uart(console_uart());
  }
  void reboot() override { throw Boot_stopped{}; }
  void setup_kernel_config(q9_kernel_info_t *kip) override {
    record_first_kip(kip);
    Platform_generic::setup_kernel_config(kip);
  }
  [[noreturn]] void start_kernel(unsigned long long) override { throw Kernel_started{}; }
  Measurer *tpm() override { return plan_tpm_if_offered(); }
};

Plan_zynqmp plan_zynqmp;
Plan_generic plan_generic;

// Bytes of the file a plan leaves out: for build's check, the data of the
// modules the loader's code does not read (all but kernel, root pager and
// root task), unless the boot reads every module ("-verify").
struct File_range {
  uint64_t first, end;
};

std::vector<File_range> unread_module_data(Inputs const &in, q9image::Image_contents const &c) {
  std::vector<File_range> out;
  if (read_loader_options(in.cmdline_given ? in.cmdline.c_str() : c.loader_cmdline.c_str()).verify)
    return out;
  for (q9image::Module_record const &m : c.modules) {
    unsigned type = unsigned(m.flags & boot_image::mod_type_mask);
    if (type == boot_image::Mod_kernel || type == boot_image::Mod_pager0 ||
        type == boot_image::Mod_roottask)
      continue;
    out.push_back({m.data_file_offset, m.data_file_offset + m.size});
  }
  return out;
}

// File bytes [offset, offset + size) to physical address pa, through a
// bounded buffer, but for the unread ranges.
void copy_from_file(q9image::File_source const &f, uint64_t offset, uint64_t size, uint64_t pa,
                    std::vector<File_range> const &unread) {
  static std::vector<unsigned char> buffer(1 << 20);
  for (uint64_t pos = offset, end = offset + size; pos < end;) {
    uint64_t stop = end < pos + buffer.size() ? end : pos + buffer.size();
    bool skip = false;
    for (File_range const &r : unread) {
      if (r.first <= pos && pos < r.end) {
        stop = r.end < end ? r.end : end;
        skip = true;
        break;
      }
      if (pos < r.first && r.first < stop) stop = r.first;
    }
    if (!skip) {
      f.read(pos, buffer.data(), size_t(stop - pos));
      memcpy(at(pa + (pos - offset)), buffer.data(), size_t(stop - pos));
    }
    pos = stop;
  }
}

// Headers and sections copied to the load address, zeros behind each
// section's file bytes, as a UEFI image loader places them.
void lay_out_image(q9image::File_source const &file, q9image::Pe_file const &pe, uint64_t base,
                   std::vector<File_range> const &unread) {
  copy_from_file(file, 0, pe.size_of_headers < file.size() ? pe.size_of_headers : file.size(), base,
                 unread);
  for (q9image::Pe_section const &s : pe.sections)
    copy_from_file(file, s.raw_pointer, s.loaded(), base + s.virtual_address, unread);
}

void set_up_firmware(Inputs const &in, Firmware_map_file const &file) {
  Firmware_model &fw = firmware_model = Firmware_model();
  if (in.board == Board::zcu102) {
    for (Ram_range const &r : in.ram) {
      uint64_t last = r.last < 2 * gib - 1 ? r.last : 2 * gib - 1;  // the firmware serves the low 2 GiB
      if (r.first <= last) fw.set({EfiConventionalMemory, r.first, last});
    }
    if (in.firmware_map_path.empty())
      for (Map_range const &r : test_firmware_map().ocm) fw.set(r);
  }
  for (Map_range const &r : file.ranges) fw.set(r);
  if (in.board == Board::generic && file.ranges.empty())
    for (Ram_range const &r : in.ram) fw.set({EfiConventionalMemory, r.first, r.last});
  for (Map_range const &r : in.log_areas) fw.set(r);
}

// The loader writes where RAM is; the host's own memory lies above what the
// plan models, and must not be RAM of a plan.
void check_modelled(std::vector<Ram_range> const &ram, std::vector<Map_range> const &map) {
  auto refuse = [](uint64_t first, uint64_t last) {
    char text[160];
    snprintf(text, sizeof text,
             "RAM at 0x%llx-0x%llx lies outside what the plan can model (0x%llx-0x%llx)",
             (unsigned long long)first, (unsigned long long)last,
             (unsigned long long)lowest_modelled_address(), (unsigned long long)model_limit - 1);
    throw q9image::Error(text);
  };
  for (Ram_range const &r : ram)
    if (r.last >= model_limit) refuse(r.first, r.last);
  for (Map_range const &r : map)
    if (efi_type_is_memory(r.type) && r.last >= model_limit) refuse(r.first, r.last);
}

// The generic board's RAM as its map gives it, for what the plan itself
// places there.
std::vector<Ram_range> ram_of_map(std::vector<Map_range> const &ranges) {
  std::vector<Ram_range> out;
  for (Map_range const &r : ranges) {
    if (!efi_type_is_memory(r.type)) continue;
    if (!out.empty() && out.back().last + 1 == r.first) out.back().last = r.last;
    else out.push_back({r.first, r.last});
  }
  return out;
}

bool in_ram(std::vector<Ram_range> const &ram, uint64_t first, uint64_t last) {
  for (Ram_range const &r : ram)
    if (r.first <= first && last <= r.last) return true;
  return false;
}

// A boot that kept the boot services shows every page its firmware keeps
// as an area (the boot services' own too): the firmware's devicetree lies
// in one of them, taken here as the lowest that can hold it.
bool in_kept_area(Inputs const &in, uint64_t room, uint64_t *first) {
  bool kept = std::any_of(in.log_areas.begin(), in.log_areas.end(),
                          [](Map_range const &a) { return a.type == EfiBootServicesData; });
  for (Map_range const &a : in.log_areas)
    if (kept && room && a.last - a.first + 1 >= room) {
      *first = a.first;
      return true;
    }
  return false;
}

// The firmware's devicetree, in pages of its own below the image (or above
// it, where the RAM below is too small), found through the system table.
void hand_over_devicetree(Inputs const &in, std::vector<Ram_range> const &ram,
                          Firmware_map_file const &map, uint64_t image_first, uint64_t image_last) {
  std::string tree = read_whole_file(in.devicetree_path, "devicetree");
  uint64_t room = (tree.size() + page - 1) & ~(page - 1);
  uint64_t below = (image_first & ~(page - 1)) - devicetree_gap - room;
  uint64_t first = 0;
  bool in_area = !map.has_devicetree && in_kept_area(in, room, &first);
  if (map.has_devicetree)
    first = map.devicetree;
  else if (!in_area)
    first = image_first >= devicetree_gap + room && in_ram(ram, below, below + room - 1)
                ? below
                : ((image_last | (page - 1)) + 1) + devicetree_gap;
  if (room == 0 || (!in_area && !in_ram(ram, first, first + room - 1)))
    throw q9image::Error(in.devicetree_path + ": no RAM beside the image to hold the devicetree");
  // Where the map or the log says, the firmware's pages hold it already.
  if (!map.has_devicetree && !in_area)
    firmware_model.set({EfiBootServicesData, first, first + room - 1});
  memcpy(at(first), tree.data(), tree.size());
  plan_efi_state.device_tree = at(first);
}

// The text the loader printed where it gave up: the last line before the
// reboot prompt that is not part of a list it dumped (those lines are
// indented, under a "Regions of list" title), with the assertion's own line
// before "Assertion".
std::string stop_message(std::string const &log) {
  size_t prompt = log.rfind("\n\x1b[1mKey press reboots...");
  std::vector<std::string> lines;
  std::string head = log.substr(0, prompt == std::string::npos ? log.size() : prompt);
  for (size_t at = 0; at < head.size();) {
    size_t e = head.find('\n', at);
    if (e == std::string::npos) e = head.size();
    lines.push_back(head.substr(at, e - at));
    at = e + 1;
  }
  for (size_t i = lines.size(); i-- > 0;) {
    std::string const &l = lines[i];
    if (l.empty() || l[0] == ' ' || l.compare(0, 16, "Regions of list ") == 0) continue;
    if (l == "Assertion" && i > 0) return lines[i - 1] + " " + l;
    return l;
  }
  return "";
}

uint32_t crc32_of(const unsigned char *p, uint64_t size) {
  static uint32_t table[256];
  if (!table[1])
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      table[i] = c;
    }
  uint32_t c = 0xffffffffu;
  for (uint64_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

void read_descriptors(Outcome &o) {
  const unsigned char *kip = at(o.kip);
  const unsigned char *first = kip + le_read32(kip + kip::off_mem_desc_offset);
  o.descriptor_slots = le_read32(kip + kip::off_mem_desc_count);
  for (unsigned i = 0; i < o.descriptor_slots; ++i) {
    const unsigned char *d = first + i * kip::mem_desc_size;
    uint64_t w0 = le_read64(d), w1 = le_read64(d + 8);
    if (w0 == 0 && w1 == 0) continue;
    o.descriptors.push_back({i, w0 & kip::md_addr_mask, w1, unsigned(w0 & kip::md_type_mask),
                             unsigned((w0 >> kip::md_sub_type_shift) & 0xf),
                             (w0 & kip::md_kip_flag_bit) != 0});
  }
}

void read_block(Outcome &o) {
  o.block = le_read64(at(o.kip) + kip::off_mbi_address);
  if (!o.block) return;
  const unsigned char *b = at(o.block);
  unsigned count = le_read32(b + mbi::off_mods_count);
  const unsigned char *table = at(le_read64(b + mbi::off_mods_table));
  for (unsigned i = 0; i < count && i < mbi::max_mods; ++i) {
    const unsigned char *e = table + i * mbi::entry_size;
    Block_entry entry;
    entry.type = le_read64(e + mbi::e_flags);
    entry.start = le_read64(e + mbi::e_start);
    entry.end = le_read64(e + mbi::e_end);
    entry.crc32 = entry.end > entry.start ? crc32_of(at(entry.start), entry.end - entry.start) : 0;
    uint64_t cmdline = le_read64(e + mbi::e_cmdline);
    if (cmdline) entry.cmdline = reinterpret_cast<const char *>(at(cmdline));
    o.entries.push_back(entry);
  }
}

// The loader's output goes to a file while it runs.
struct Captured_output {
  FILE *file = tmpfile();
  int saved = dup(1);
  Captured_output() {
    fflush(stdout);
    dup2(fileno(file), 1);
  }
  std::string finish() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(file);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    fclose(file);
    return text;
  }
};

// The probe sees DRAM from 0 repeat at its size (a power of two) below 2 GiB.
uint64_t probe_window(std::vector<Ram_range> const &ram) {
  uint64_t top = 0;
  for (Ram_range const &r : ram)
    if (r.first == 0) top = r.last + 1;
  uint64_t size = 1;
  while (size < top && size < 4 * gib) size <<= 1;
  return top ? size : 0;
}

}  // namespace

std::string read_whole_file(const std::string &path, const char *what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw q9image::Error(path + ": cannot read the " + what);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char *descriptor_type_name(unsigned type) {
  const char *name = kip::md_type_name(type);
  return name ? name : "UNKNOWN";
}

// Where the module information header lies from the image's base.
uint64_t modinfo_offset(std::string const &path) {
  q9image::File_source file(path, "image");
  uint64_t info = q9image::find_image_info(file, q9image::parse_pe(file), false);
  unsigned char field[8];
  file.read(info + boot_image::ii_modinfo_offset, field, sizeof field);
  return le_read64(field);
}

void complete_inputs(Inputs &in) {
  if (!in.firmware_log_path.empty()) {
    Boot_log_firmware fw =
        firmware_from_log(read_whole_file(in.firmware_log_path, "boot log"), modinfo_offset(in.image_path));
    if (!in.loaded_at_given) {
      in.loaded_at = fw.loaded_at;
      in.loaded_at_given = true;
    }
    if (in.ram.empty()) in.ram = fw.ram;
    if (in.board == Board::generic) {
      in.log_areas = fw.areas;
    }
  }
  bool generic_defaults = in.board == Board::generic && in.ram.empty() &&
                          in.firmware_map_path.empty() && in.firmware_log_path.empty();
  if (generic_defaults) {
    Recorded_firmware recorded = recorded_virt_firmware(in.firmware);
    in.firmware_map_path = recorded.map_path;
    if (in.devicetree_path.empty()) in.devicetree_path = recorded.devicetree_path;
    in.firmware_said = recorded.what + " (" + recorded.map_path + ")";
  }
  if (in.ram.empty()) {
    if (in.board == Board::zcu102)
      in.ram.push_back({0, 2 * gib - 1});  // what the probe finds on a ZCU102: its low 2 GiB
    else
      in.ram.push_back({virt_ram_first, virt_ram_first + gib - 1});  // the runner's virt boards
  }
  if (!in.loaded_at_given && in.board == Board::zcu102) in.loaded_at = zcu102_load_address;
}

Outcome run_loader(Inputs const &in) {
  static Outcome result;
  outcome = &result;
  plan_has_tpm = in.tpm;
  plan_tpm.hash = !in.layout_only;
  q9image::File_source source(in.image_path, "image");
  q9image::Pe_file pe = q9image::parse_pe(source);
  uint64_t info = q9image::find_image_info(source, pe, false);
  // Only build's check leaves data out, on an image it has just written:
  // a plan otherwise meets every image as the loader does, damaged or not.
  std::vector<File_range> unread;
  if (in.layout_only) unread = unread_module_data(in, q9image::read_image(source, false));
  Firmware_map_file map;
  if (!in.firmware_map_path.empty()) map = read_firmware_map(in.firmware_map_path);

  start_memory_model();
  set_up_firmware(in, map);
  check_modelled(in.ram, firmware_model.ranges());
  uint64_t base = in.loaded_at;
  if (in.board == Board::generic && !in.loaded_at_given) {
    if (map.ranges.empty() && in.log_areas.empty()) take_firmware_top(firmware_model, in.firmware);
    base = firmware_load_address(firmware_model, in.firmware, source.size(), pe.size_of_image);
    if (!base) throw q9image::Error("the firmware's map has no room for the image");
  }
  result.image_first = base;
  result.image_last = base + pe.size_of_image - 1;
  firmware_model.set({EfiLoaderCode, base & ~(page - 1), result.image_last | (page - 1)});
  if (!in.devicetree_path.empty()) {
    std::vector<Ram_range> ram = map.ranges.empty() ? in.ram : ram_of_map(firmware_model.ranges());
    hand_over_devicetree(in, ram, map, result.image_first, result.image_last);
  }
  lay_out_image(source, pe, base, unread);
  set_loaded_image(base, pe.size_of_image, pe);
  set_processor_level(in.el);
  source.read(info, &image_info, sizeof image_info);

  Platform_arm *platform = in.board == Board::zcu102 ? static_cast<Platform_arm *>(&plan_zynqmp)
                                                     : static_cast<Platform_arm *>(&plan_generic);
  protect_loader_stack(map.has_stack ? map.stack : in.board == Board::zcu102
                                                        ? test_firmware_map().stack
                                                        : result.image_first - 0x10000);
  EFI_BOOT_SERVICES *services = firmware_model.boot_services();
  plan_system_table.BootServices = services;
  plan_efi_state.system_table = &plan_system_table;
  // As efi_init starts: the image known from its loaded-image record.
  firmware_model.set_loaded_image(base, pe.size_of_image);
  plan_efi_state.image_handle = firmware_model.image_handle();
  plan_efi_state.own_image = efi_own_image(services, plan_efi_state.image_handle);
  protect_firmware_memory(services, &plan_efi_state.own_image);
  install_efi_claims(services);
  // What the board prints as it is chosen (its console) is the loader's too.
  Captured_output capture;
  Platform_arm *table[] = {platform};
  select_platform(table, table + 1);
  // "-presetmem=" is planned: its ranges are in the log, nothing is written.
  set_preset_writer([](unsigned long, unsigned long, q9_uint8_t) {});
  if (in.board == Board::zcu102) set_probe_ram(in.ram_repeats ? probe_window(in.ram) : 0);

  try {
    init_modules_infos(*current_platform);
    startup(in.cmdline_given ? in.cmdline.c_str() : loader_cmdline());
  } catch (Kernel_started const &) {
    result.started = true;
  } catch (Boot_stopped const &) {
  }
  result.log = capture.finish();
  if (result.started) {
    read_descriptors(result);
    read_block(result);
  } else {
    result.stop_message = stop_message(result.log);
  }
  result.firmware_map = firmware_model.ranges();
  return result;
}

}  // namespace plan
