// One planned boot: the inputs, the loader's own code run on them up to the
// kernel start (or to where the boot stops), and what it left behind.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "plan_firmware.h"
#include "plan_virt_firmware.h"

namespace plan {

enum class Board { zcu102, generic };

struct Ram_range {
  uint64_t first, last;
};

struct Inputs {
  std::string image_path;
  Board board = Board::zcu102;
  std::vector<Ram_range> ram;        // the board's RAM; empty: the board's default
  std::string firmware_map_path;     // empty: the default map of the board
  std::string firmware_log_path;     // a boot's log: the load address, RAM and firmware areas
  std::string devicetree_path;       // generic: the devicetree the firmware hands over
  std::vector<Map_range> log_areas;  // generic: the firmware's areas the boot log shows
  Virt_firmware firmware = Virt_firmware::uboot;  // generic: whose recorded map and load rule
  std::string firmware_said;         // where the firmware's map comes from, for the output
  bool loaded_at_given = false;
  uint64_t loaded_at = 0;
  bool cmdline_given = false;
  std::string cmdline;               // replaces the image's loader options
  unsigned el = 0;                   // the exception level the firmware starts the loader at (0: the board's)
  bool ram_repeats = false;          // zcu102: DRAM below 2 GiB seen again above its size
  bool board_given = false;          // else the image's platform tag chooses
  bool layout_only = false;          // where things go, not what they hold (build's check)
  bool tpm = false;                  // the firmware offers a TPM (EFI_TCG2_PROTOCOL)
};

// The board an image is for, by its platform tag (the "q9i:PT" attribute);
// false where the image's boot data cannot be read (a damaged image).
bool board_of_image(const std::string &path, Board *board);
const char *board_name(Board b);

// The boot log's facts and the board's defaults, filled into the inputs
// where they are empty. Throws q9image::Error for an unreadable log.
void complete_inputs(Inputs &in);

// Where the generic board's firmware (in.firmware, on its map) loads an
// image of size_of_image bytes read from a file of file_size bytes; 0 when
// it has no room. The inputs completed.
uint64_t firmware_placement(Inputs const &in, uint64_t size_of_image, uint64_t file_size);

// The load address refused where the image would not lie in the RAM the
// firmware serves: throws q9image::Error with the image's range and the RAM.
void check_load_address(Inputs const &in, uint64_t base, uint64_t size_of_image);


struct Descriptor {
  unsigned slot;
  uint64_t first, last;
  unsigned type, sub_type;
  bool kip_flag;
};

struct Block_entry {
  uint64_t type, start, end;
  uint32_t crc32;
  std::string cmdline;
};

struct Outcome {
  bool started = false;        // the loader reached the kernel start
  std::string log;             // the loader's console output
  std::string stop_message;    // where it stopped: its message
  bool fault = false;          // it reached an address outside everything modelled
  uint64_t fault_address = 0;
  uint64_t kip = 0;
  unsigned descriptor_slots = 0;
  std::vector<Descriptor> descriptors;
  uint64_t block = 0;
  std::vector<Block_entry> entries;
  uint64_t image_first = 0, image_last = 0;  // the loader image as loaded
  std::vector<Map_range> firmware_map;       // the map when the kernel starts
};

// A whole file; what names it in the error where it cannot be read.
std::string read_whole_file(const std::string &path, const char *what);

// Runs the loader's code on the plan's memory model; once per process (the
// loader's static state is not reset): the caller is the plan program's main.
Outcome run_loader(Inputs const &in);

// Descriptor type names as the stand-in kernel prints them.
const char *descriptor_type_name(unsigned type);

}  // namespace plan
