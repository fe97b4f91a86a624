// The planned boot: the image laid out at its load address as the firmware
// lays it out, the firmware's map, the board (a plan platform on the
// loader's own board code) and the loader's start-up and boot driver.
#include "plan_run.h"
#include "plan_stop.h"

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
#include "fw-uefi/efi_map_query.h"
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
#include "plan_facts.h"
#include "plan_machine.h"
#include "plan_measure.h"
#include "plan_memory.h"
#include "plan_test_firmware.h"
#include "plan_virt_firmware.h"
#include "fw-uefi/efi_state.h"
#include "host/null_console.h"
#include "host/stop.h"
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

// Where the map does not say, the firmware's copy of its devicetree lies
// this far below the image, in pages the firmware keeps, clear of the
// loader's stack.
constexpr uint64_t devicetree_gap = 1ull << 20;

// The kernel start, thrown through the loader's frames; a stop of the boot
// is the host stop handler's (host::Stopped, at the reset).
struct Kernel_started {};

// Answers every key request at once, as a user at the board would; the
// loader's text goes to the C library's output, captured.
host::Null_console plan_console;

Outcome *outcome;
bool plan_has_tpm;

Measurer *plan_tpm_if_offered() { return plan_has_tpm ? &plan_tpm : nullptr; }


void record_first_kip(q9_kernel_info_t *kip) {
  if (!outcome->kip) outcome->kip = phys_address_of(kip);
}

// The ZynqMP board with the loader's own RAM probe, UART description and
// flags; what reaches hardware (the UART, the reset registers, the jump)
// ends in the plan instead.
class Plan_zynqmp : public Platform_zynqmp {
public:
  void init() override { set_console_device(&plan_console); }
  void reboot() override {}  // no reset registers: the stop handler ends the boot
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
  void reboot() override {}  // no firmware reset: the stop handler ends the boot
  void setup_kernel_config(q9_kernel_info_t *kip) override {
    record_first_kip(kip);
    Platform_generic::setup_kernel_config(kip);
  }
  [[noreturn]] void start_kernel(unsigned long long) override { throw Kernel_started{}; }
  Measurer *tpm() override { return plan_tpm_if_offered(); }
};

Plan_zynqmp plan_zynqmp;
Plan_generic plan_generic;

// Bytes of the file a plan leaves in the file until the loader reads them:
// the data of the modules the loader's code does not load (all but kernel,
// root pager and root task).
struct File_range {
  uint64_t first, end;
};

std::vector<File_range> unread_module_data(q9image::Image_contents const &c) {
  std::vector<File_range> out;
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
// bounded buffer; the unread ranges stay in the file until something reads
// them.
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
    if (skip) {
      memory_model().add_file_bytes(pa + (pos - offset), pos, stop - pos);
    } else {
      f.read(pos, buffer.data(), size_t(stop - pos));
      phys_write(pa + (pos - offset), buffer.data(), stop - pos);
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
  std::vector<Map_range> ranges;  // later ones win
  if (in.board == Board::zcu102) {
    for (Ram_range const &r : in.ram) {
      uint64_t end = board_fact("zcu102.firmware-ram-end");  // the firmware serves RAM below
      uint64_t last = r.last < end - 1 ? r.last : end - 1;
      if (r.first <= last) ranges.push_back({EfiConventionalMemory, r.first, last});
    }
    if (in.firmware_map_path.empty())
      for (Map_range const &r : test_firmware_map().ocm) ranges.push_back(r);
  }
  ranges.insert(ranges.end(), file.ranges.begin(), file.ranges.end());
  if (in.board == Board::generic && file.ranges.empty())
    for (Ram_range const &r : in.ram) ranges.push_back({EfiConventionalMemory, r.first, r.last});
  ranges.insert(ranges.end(), in.log_areas.begin(), in.log_areas.end());
  fw.set_all(ranges);
}

// What the loader may reach: the RAM, every area of the firmware's map but
// its devices, the areas a boot log showed; the image file behind the bytes
// left in it.
void model_memory(Inputs const &in, q9image::File_source const &source,
                  std::string const &image_cmdline) {
  Memory_model &model = memory_model();
  for (Ram_range const &r : in.ram) model.add_area(r.first, r.last);
  // Firmware areas above what the plan models (RAM there is refused before)
  // stay unmodelled: the loader reaching one would fault in the plan.
  auto add_below_limit = [&model](uint64_t first, uint64_t last) {
    if (first < model_limit) model.add_area(first, last < model_limit ? last : model_limit - 1);
  };
  for (Map_range const &r : firmware_model.ranges())
    if (efi_type_not_device(r.type)) add_below_limit(r.first, r.last);
  for (Map_range const &r : in.log_areas) add_below_limit(r.first, r.last);
  // Build's check asks where things go, not what they hold: unless the
  // boot reads every module ("-verify"), the data left in the file reads as
  // zeros there, and no time goes on reading it.
  const char *cmdline = in.cmdline_given ? in.cmdline.c_str() : image_cmdline.c_str();
  if (in.layout_only && !read_loader_options(cmdline).verify)
    model.set_file([](uint64_t, void *to, uint64_t size) { memset(to, 0, size_t(size)); });
  else
    model.set_file([&source](uint64_t offset, void *to, uint64_t size) {
      source.read(offset, to, size_t(size));
    });
  set_phys_memory(&model);
}

// The loader writes where RAM is; the host's own memory lies above what the
// plan models, and must not be RAM of a plan.
void check_modelled(std::vector<Ram_range> const &ram, std::vector<Map_range> const &map) {
  auto refuse = [](uint64_t first, uint64_t last) {
    char text[160];
    snprintf(text, sizeof text,
             "RAM at 0x%llx-0x%llx lies outside what the plan can model (0x0-0x%llx)",
             (unsigned long long)first, (unsigned long long)last,
             (unsigned long long)model_limit - 1);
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
  if (tree.empty()) throw q9image::Error(in.devicetree_path + ": the devicetree file is empty");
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
  phys_write(first, tree.data(), tree.size());
  plan_efi_state.device_tree = phys_view(first, tree.size());
}

// CRC-32 of physical memory, read a bounded piece at a time (a module the
// loader only moved streams from the image file).
uint32_t crc32_of(uint64_t pa, uint64_t size) {
  static uint32_t table[256];
  if (!table[1])
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      table[i] = c;
    }
  static std::vector<unsigned char> piece(1 << 20);
  uint32_t c = 0xffffffffu;
  for (uint64_t done = 0; done < size;) {
    uint64_t n = std::min<uint64_t>(size - done, piece.size());
    phys_read(piece.data(), pa + done, n);
    for (uint64_t i = 0; i < n; ++i) c = table[(c ^ piece[i]) & 0xff] ^ (c >> 8);
    done += n;
  }
  return ~c;
}

void read_descriptors(Outcome &o) {
  unsigned char kip[kip::size];
  phys_read(kip, o.kip, sizeof kip);
  uint64_t first = o.kip + le_read32(kip + kip::off_mem_desc_offset);
  o.descriptor_slots = le_read32(kip + kip::off_mem_desc_count);
  for (unsigned i = 0; i < o.descriptor_slots; ++i) {
    unsigned char d[kip::mem_desc_size];
    phys_read(d, first + i * kip::mem_desc_size, sizeof d);
    uint64_t w0 = le_read64(d), w1 = le_read64(d + 8);
    if (w0 == 0 && w1 == 0) continue;
    o.descriptors.push_back({i, w0 & kip::md_addr_mask, w1, unsigned(w0 & kip::md_type_mask),
                             unsigned((w0 >> kip::md_sub_type_shift) & 0xf),
                             (w0 & kip::md_kip_flag_bit) != 0});
  }
}

void read_block(Outcome &o) {
  unsigned char word[8];
  phys_read(word, o.kip + kip::off_mbi_address, sizeof word);
  o.block = le_read64(word);
  if (!o.block) return;
  unsigned char b[std::max(mbi::off_mods_table + 8, mbi::off_mods_count + 4)];
  phys_read(b, o.block, sizeof b);
  unsigned count = le_read32(b + mbi::off_mods_count);
  uint64_t table = le_read64(b + mbi::off_mods_table);
  for (unsigned i = 0; i < count && i < mbi::max_mods; ++i) {
    unsigned char e[mbi::entry_size];
    phys_read(e, table + i * mbi::entry_size, sizeof e);
    Block_entry entry;
    entry.type = le_read64(e + mbi::e_flags);
    entry.start = le_read64(e + mbi::e_start);
    entry.end = le_read64(e + mbi::e_end);
    entry.crc32 = entry.end > entry.start ? crc32_of(entry.start, entry.end - entry.start) : 0;
    uint64_t cmdline = le_read64(e + mbi::e_cmdline);
    for (char c; cmdline && (phys_read(&c, cmdline++, 1), c);) entry.cmdline += c;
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
  return q9image::read_stream(path, std::string("the ") + what);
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

const char *board_name(Board b) { return b == Board::zcu102 ? "zcu102" : "generic"; }

bool board_of_image(const std::string &path, Board *board) {
  q9image::Image_contents c;
  try {
    q9image::File_source file(path, "image");
    c = q9image::read_image(file, false);
  } catch (q9image::Error const &) {
    return false;
  }
  std::string platform = boot_image::untagged_platform_name;
  for (q9image::Attribute const &a : c.image_attrs)
    if (a.key == "q9i:PT") platform = a.value;
  // As build chooses the board by the loader's tag: the ZynqMP loader is
  // the untagged one, every other is generic.
  *board = platform == boot_image::untagged_platform_name ? Board::zcu102 : Board::generic;
  return true;
}

namespace {

// The size of the RAM from 0 as the zcu102 runner gives it with -m.
uint64_t ram_from_zero(std::vector<Ram_range> const &ram) {
  for (Ram_range const &r : ram)
    if (r.first == 0) return r.last + 1;
  return 0;
}

// Where the runner's zcu102 firmware loads an image file of file_size
// bytes in RAM of ram_size bytes from 0: at the board's load address, or,
// where the image and its staged file do not both fit, as high as the RAM
// allows below the file (tools/q9run/boards.py: the same rule on the same
// facts).
uint64_t zcu102_load_address(uint64_t ram_size, uint64_t file_size) {
  uint64_t load = board_fact("zcu102.load-address"), staging = board_fact("zcu102.staging");
  uint64_t end = board_fact("zcu102.firmware-ram-end");
  uint64_t window = ram_size < end ? ram_size : end;
  uint64_t span = (file_size + (3 << 20)) & ~uint64_t((2 << 20) - 1);  // the file, its .bss, 2 MiB
  bool fits = staging + span <= window && load + span <= window &&
              !(load < staging + span && staging < load + span);
  if (fits || file_size > window) return load;
  uint64_t low_end = board_fact("zcu102.low-link-end");
  uint64_t below_file = window >= 2 * span ? (window - 2 * span) & ~uint64_t((2 << 20) - 1) : 0;
  if (below_file >= low_end) return below_file;
  if (low_end + span <= window) return low_end;
  return board_fact("zcu102.huge-image-address");
}

}  // namespace

void complete_inputs(Inputs &in) {
  if (!in.firmware_log_path.empty()) {
    Boot_log_firmware fw =
        firmware_from_log(read_whole_file(in.firmware_log_path, "boot log"), modinfo_offset(in.image_path));
    if (!in.loaded_at_given) {
      in.loaded_at = fw.loaded_at;
      in.loaded_at_given = true;
    }
    if (in.ram.empty()) {
      in.ram = fw.ram;
      // The RAM a zcu102 boot found below the firmware's end was seen again
      // above its size: its probe stops at a repeat.
      uint64_t size = ram_from_zero(in.ram);
      if (in.board == Board::zcu102 && size && size < board_fact("zcu102.firmware-ram-end"))
        in.ram_repeats = true;
    }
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
    Fact_range r = board_fact_range(in.board == Board::zcu102 ? "zcu102.ram" : "virt.ram");
    in.ram.push_back({r.first, r.last});
  }
  if (!in.el) in.el = unsigned(board_fact(std::string(in.board == Board::zcu102 ? "zcu102" : "virt") + ".el"));
  if (!in.loaded_at_given && in.board == Board::zcu102) {
    q9image::File_source file(in.image_path, "image");
    in.loaded_at = zcu102_load_address(ram_from_zero(in.ram), file.size());
  }
}

uint64_t firmware_placement(Inputs const &in, uint64_t size_of_image, uint64_t file_size) {
  Firmware_map_file map;
  if (!in.firmware_map_path.empty()) map = read_firmware_map(in.firmware_map_path);
  set_up_firmware(in, map);
  if (map.ranges.empty() && in.log_areas.empty()) take_firmware_top(firmware_model, in.firmware);
  return firmware_load_address(firmware_model, in.firmware, file_size, size_of_image);
}

void check_load_address(Inputs const &in, uint64_t base, uint64_t size_of_image) {
  uint64_t last = base + size_of_image - 1;
  std::vector<Map_range> const &ranges = firmware_model.ranges();
  std::vector<Ram_range> ram = ram_of_map(ranges);
  if (size_of_image && last >= base && in_ram(ram, base, last)) return;
  std::string served;
  for (Ram_range const &r : ram) {
    char t[48];
    snprintf(t, sizeof t, "%s0x%llx-0x%llx", served.empty() ? "" : ", ", (unsigned long long)r.first,
             (unsigned long long)r.last);
    served += t;
  }
  char text[200];
  snprintf(text, sizeof text, "the image loaded at 0x%llx (0x%llx-0x%llx) lies outside the RAM ",
           (unsigned long long)base, (unsigned long long)base, (unsigned long long)last);
  throw q9image::Error(text + std::string(in.board == Board::zcu102 ? "the firmware serves" : "of the firmware's map") +
                       " (" + (served.empty() ? "none" : served) + ")" +
                       (in.loaded_at_given ? "" : ": give --loaded-at or more --ram"));
}

Outcome run_loader(Inputs const &in) {
  static Outcome result;
  outcome = &result;
  plan_has_tpm = in.tpm;
  plan_tpm.hash = !in.layout_only;
  q9image::File_source source(in.image_path, "image");
  q9image::Pe_file pe = q9image::parse_pe(source);
  uint64_t info = q9image::find_image_info(source, pe, false);
  // The data of the modules the loader does not load stays in the file
  // (read from there if the loader reads it: "-verify"). An image whose
  // records cannot be read is met as the loader meets it: all of it in RAM.
  std::vector<File_range> unread;
  std::string image_cmdline;
  try {
    q9image::Image_contents contents = q9image::read_image(source, false);
    unread = unread_module_data(contents);
    image_cmdline = contents.loader_cmdline;
  } catch (q9image::Error const &) {
  }
  Firmware_map_file map;
  if (!in.firmware_map_path.empty()) map = read_firmware_map(in.firmware_map_path);

  set_up_firmware(in, map);
  check_modelled(in.ram, firmware_model.ranges());
  uint64_t base = in.loaded_at;
  if (in.board == Board::generic && !in.loaded_at_given) {
    if (map.ranges.empty() && in.log_areas.empty()) take_firmware_top(firmware_model, in.firmware);
    base = firmware_load_address(firmware_model, in.firmware, source.size(), pe.size_of_image);
    if (!base) throw q9image::Error("the firmware's map has no room for the image");
  }
  check_load_address(in, base, pe.size_of_image);
  result.image_first = base;
  result.image_last = base + pe.size_of_image - 1;
  firmware_model.set({EfiLoaderCode, base & ~(page - 1), result.image_last | (page - 1)});
  model_memory(in, source, image_cmdline);
  if (!in.devicetree_path.empty()) {
    std::vector<Ram_range> ram = map.ranges.empty() ? in.ram : ram_of_map(firmware_model.ranges());
    hand_over_devicetree(in, ram, map, result.image_first, result.image_last);
  }
  // The image lies in the firmware's area of it, which the model holds.
  lay_out_image(source, pe, base, unread);
  set_loaded_image(base, pe.size_of_image, pe);
  set_processor_level(in.el);
  source.read(info, &image_info, sizeof image_info);

  Platform_arm *platform = in.board == Board::zcu102 ? static_cast<Platform_arm *>(&plan_zynqmp)
                                                     : static_cast<Platform_arm *>(&plan_generic);
  protect_loader_stack(map.has_stack ? map.stack : in.board == Board::zcu102
                                                        ? test_firmware_map().stack
                                                        : result.image_first - 0x10000);
  EFI_BOOT_SERVICES *services = firmware_model.boot_services_table();
  plan_system_table.BootServices = services;
  plan_efi_state.system_table = &plan_system_table;
  // As efi_init starts: the image known from its loaded-image record.
  firmware_model.give_loaded_image(base, pe.size_of_image);
  plan_efi_state.image_handle = firmware_model.image_handle;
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

  host::install_stop(host::Stop_at::reset);
  try {
    init_modules_infos(*current_platform);
    startup(in.cmdline_given ? in.cmdline.c_str() : loader_cmdline());
  } catch (Kernel_started const &) {
    result.started = true;
  } catch (host::Stopped const &) {
  } catch (Memory_fault const &f) {
    result.fault = true;
    result.fault_address = f.address;
  }
  host::remove_stop();
  result.log = capture.finish();
  if (result.started) {
    read_descriptors(result);
    read_block(result);
  } else if (result.fault) {
    char text[120];
    snprintf(text, sizeof text,
             "would fault on the board: the loader reached 0x%llx, outside RAM and the "
             "firmware's areas",
             (unsigned long long)result.fault_address);
    result.stop_message = text;
  } else {
    result.stop_message = stop_message(result.log);
  }
  result.firmware_map = firmware_model.ranges();
  return result;
}

}  // namespace plan
