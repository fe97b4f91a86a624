// q9image-plan: runs the loader's own code on the host for one boot image
// and shows where everything lands (q9image plan), or draws the picture of a
// boot from the loader's log (q9image plan --from-log). q9image runs it as a
// program of its own: the loader's static state is the planned boot's, and
// the loader's fatal paths end it as they end a boot.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common.h"
#include "output_files.h"
#include "plan_json.h"
#include "plan_measure.h"
#include "plan_memory.h"
#include "plan_picture.h"
#include "plan_run.h"
#include "plan_stop.h"
#include "tool_support.h"

using namespace plan;

namespace {

// Goes to stdout for --help and to stderr behind the reason in usage().
const char help[] =
    "usage: q9image plan IMAGE [--board zcu102|generic] [--ram RANGES] [--firmware-map FILE]\n"
    "                    [--firmware uboot|edk2] [--firmware-from-log LOG] [--devicetree FILE]\n"
    "                    [--loaded-at ADDRESS] [--cmdline TEXT] [--el 1|2] [--ram-repeats]\n"
    "                    [--log] [--json] [--svg FILE] [--tpm] [--pcr-banks LIST]\n"
    "       q9image plan --from-log LOG [--image IMAGE] --svg FILE\n"
    "\n"
    "Runs the loader's own code on the host, from the image's boot data to the kernel start,\n"
    "and prints the regions list as the loader prints it, the KIP memory descriptors and the\n"
    "module information block. Exit status 1 where the boot would stop (the loader's message).\n"
    "  --board B          zcu102 or generic (any UEFI Arm machine); the image's platform tag\n"
    "                     (its \"q9i:PT\" attribute) chooses, and a board that disagrees is refused\n"
    "  --ram RANGES       FIRST-LAST or SIZE@FIRST, comma-separated (zcu102: 0x0-0x7fffffff;\n"
    "                     generic: the recorded map's RAM, 1 GiB at 0x40000000); a load address\n"
    "                     outside the RAM the firmware serves is refused\n"
    "  --firmware-map F   the firmware's memory map (see q9image(1), FIRMWARE MAP FILES)\n"
    "  --firmware F       generic: uboot (default) or edk2: its map of QEMU virt with 1 GiB\n"
    "                     as recorded, its devicetree, and its way of choosing the load address\n"
    "  --firmware-from-log LOG\n"
    "                     the load address, the RAM and (generic) the firmware's areas from the\n"
    "                     console log of a boot of this image on the machine\n"
    "  --devicetree F     generic: the devicetree the firmware hands over\n"
    "  --loaded-at A      where the firmware loads the image (zcu102: 0x40000000, or where the\n"
    "                     runner loads an image too large for it; generic: where the firmware\n"
    "                     would choose in its map)\n"
    "  --cmdline TEXT     these loader options instead of the image's\n"
    "  --el N             the exception level the loader starts at (default: the board's, as the\n"
    "                     runner starts it: 1; q9boot-qemu --el2 starts EL2)\n"
    "  --ram-repeats      zcu102: the RAM is seen again above its size, as the probe expects\n"
    "  --layout-only      only where things go: the data of modules the loader does not read\n"
    "                     is left unread (q9image build's check; module CRCs then not real)\n"
    "  --log              print the loader's whole console output first\n"
    "  --json             the same as data\n"
    "  --svg FILE         a picture of physical memory\n"
    "  --tpm              the firmware offers a TPM: the events the loader measures and the\n"
    "                     PCR values they give, and the region of the event log it hands over\n"
    "  --pcr-banks LIST   the PCR banks whose values the plan predicts, comma-separated\n"
    "                     (sha1, sha256, sha384, sha512; default sha256); implies --tpm\n"
    "  --from-log LOG     draw the picture from a boot's console log instead of planning\n"
    "       q9image plan --stop-of LOG\n"
    "                     print the loader's message where the boot of that log stopped\n"
    "                     (exit status 1 where it did not stop)\n"
    "       q9image plan --board generic [--firmware F] [--firmware-map F]\n"
    "                    --placement-of SIZE_OF_IMAGE,FILE_SIZE\n"
    "                     print where the firmware would load an image of these sizes\n";

// Closes the text output of a boot that started, and is the "note" value of the JSON.
const char firmware_note[] =
    "Note: the plan cannot know what the firmware has taken on a real board beyond the memory\n"
    "map it was given; a firmware that holds more RAM may move or refuse what lies there.\n";

// Exit status 2 is kept for wrong use. The others are 0 for success, 1 for a boot that would stop
// (or a --stop-of log without a stop) and 3 for errors in the inputs. exit() does not unwind, so
// the catch clauses in main() never see a usage error.
[[noreturn]] void usage(const std::string &why) {
  fprintf(stderr, "q9image plan: %s\n%s", why.c_str(), help);
  exit(2);
}

// Returns only for a valid number; otherwise usage() ends the program, so callers need no check.
// Base 0 takes decimal, 0x and leading-0 octal. errno must be cleared first, as strtoull sets it
// on overflow but never resets it.
uint64_t number(const std::string &text, const char *what) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || text[0] == '-') usage(std::string("bad ") + what + " '" + text + "'");
  return v;
}

// Takes its text by value because the unit is cut off before the rest is read. "2G" becomes 2
// shifted by 30, 0x80000000; without a unit the number counts bytes. The result is never 0, which
// lets ram_ranges() subtract 1 from it.
uint64_t size_value(std::string text) {
  uint64_t shift = 0;
  char unit = text.empty() ? 0 : text.back();
  if (unit == 'K' || unit == 'M' || unit == 'G') {
    shift = unit == 'K' ? 10 : unit == 'M' ? 20 : 30;
    text.pop_back();
  }
  uint64_t v = number(text, "RAM size");
  // Shifting back reveals lost high bits: 17179869184G is 2^34 shifted by 30, which leaves 0 and
  // not the number given.
  if (v == 0 || (v << shift) >> shift != v) usage("bad RAM size '" + text + "'");
  return v << shift;
}

// Each item takes one of three forms: SIZE@FIRST, FIRST-LAST, or SIZE alone, which starts at
// address 0. LAST is inclusive, so "1G@0x40000000" and "0x40000000-0x7fffffff" give the same
// range.
std::vector<Ram_range> ram_ranges(const std::string &text) {
  std::vector<Ram_range> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) {
    size_t at = item.find('@'), dash = item.find('-');
    Ram_range r;
    if (at != std::string::npos) {
      uint64_t size = size_value(item.substr(0, at));
      r.first = number(item.substr(at + 1), "RAM address");
      r.last = r.first + size - 1;
      // The sum wraps when the range runs past 2^64, and LAST then falls below FIRST. A range that
      // ends exactly at the top is still accepted.
      if (r.last < r.first) usage("RAM range '" + item + "' passes the top of the address space");
    } else if (dash != std::string::npos) {
      r.first = number(item.substr(0, dash), "RAM address");
      r.last = number(item.substr(dash + 1), "RAM address");
      if (r.last < r.first) usage("RAM range '" + item + "' ends before it begins");
    } else {
      r.first = 0;
      r.last = size_value(item) - 1;
    }
    out.push_back(r);
  }
  // An empty text yields no items at all, so the loop above does not catch it.
  if (out.empty()) usage("--ram needs at least one range");
  return out;
}

// The picture's file, checked before any planning against what lies at its
// place and against every input; written whole or not at all.
class Picture_file {
public:
  // The inputs are registered before the output is added. With an empty path the object stays
  // inert and write() does nothing, so callers need not ask whether --svg was given.
  Picture_file(const std::string &path, const std::vector<std::string> &inputs) : outputs_(inputs_, true) {
    if (path.empty()) return;
    for (const std::string &f : inputs)
      if (!f.empty()) inputs_.add(f);
    // The writer runs later and reads text_ at that time, so write() has to fill text_ before
    // commit(). It holds this object's address: the object must stay where it is and must not be
    // copied.
    outputs_.add(path, [this](q9image::Byte_sink &sink) {
      sink.write(0, text_.data(), text_.size());
      sink.finish(text_.size());
    });
    given_ = true;
  }
  void write(const Picture &p) {
    if (!given_) return;
    bool replaced = false;
    text_ = render_svg(p, &replaced);
    outputs_.commit();
    if (replaced) fprintf(stderr, "q9image plan: note: %s\n", replaced_note);
  }

private:
  // Must stay declared before outputs_, which is constructed from it; members are built in the
  // order of their declaration.
  q9image::Input_files inputs_;
  q9image::Output_files outputs_;
  std::string text_;
  bool given_ = false;
};

// The loader's log as stdout takes it: its escape sequences (the bold reboot
// prompt) only onto a terminal, never into a file or a pipe.
std::string for_stdout(const std::string &log) {
  // Asked once and kept, so every text of one run is treated alike.
  static const bool terminal = isatty(fileno(stdout));
  if (terminal) return log;
  std::string out;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] != '\x1b') {
      out += log[i];
      continue;
    }
    // For ESC [ 1 m the index stops on the 'm' and the loop's own ++i steps past it, so nothing of
    // the sequence is copied. A sequence cut off by the end of the log drops what remains.
    if (i + 1 < log.size() && log[i + 1] == '[') {
      // A control sequence: parameters and intermediates up to a final byte.
      i += 2;
      while (i < log.size() && !(log[i] >= '@' && log[i] <= '~')) ++i;
    } else {
      ++i;  // a two-character sequence
    }
  }
  return out;
}


// The quotes are part of the result: addresses go into the JSON as strings, since many JSON
// readers hold numbers as doubles and lose digits above 2^53. Callers must not add quotes of their
// own.
std::string hex(uint64_t v) {
  char t[24];
  snprintf(t, sizeof t, "\"0x%llx\"", (unsigned long long)v);
  return t;
}

// The loader's part of its log that ends the boot: the last regions list
// and the kernel start line.
std::string regions_text(const std::string &log) {
  // The search runs from the end because a log can hold several lists and the last one counts. The
  // start line is then looked for only behind that list.
  size_t b = log.rfind("Regions of list 'regions'\n");
  if (b == std::string::npos) return "";
  size_t start = log.find("  Starting kernel ", b);
  // Without a start line the text runs to the end of the log; with one, the +1 below keeps its
  // newline.
  size_t e = start == std::string::npos ? log.size() : log.find('\n', start);
  return log.substr(b, e == std::string::npos ? std::string::npos : e + 1 - b);
}

// main() calls this only for a boot that started; for a stopped one it prints the log alone.
void print_text(Inputs const &in, Outcome const &o, bool full_log) {
  if (full_log) fputs(for_stdout(o.log).c_str(), stdout);
  printf("Plan of %s on the %s board at EL%u, loaded at 0x%llx\n", in.image_path.c_str(),
         board_name(in.board), in.el, (unsigned long long)o.image_first);
  if (!in.firmware_said.empty()) printf("Firmware: %s\n", in.firmware_said.c_str());
  fputs(regions_text(o.log).c_str(), stdout);
  printf("KIP memory descriptors (KIP at %016llx)\n", (unsigned long long)o.kip);
  // Here d.last is printed as the descriptor holds it, while a module's end further down is
  // exclusive.
  for (Descriptor const &d : o.descriptors)
    printf("  mem desc %2u: %016llx - %016llx %s sub %u%s\n", d.slot, (unsigned long long)d.first,
           (unsigned long long)d.last, descriptor_type_name(d.type), d.sub_type,
           d.kip_flag ? " flag" : "");
  printf("  %zu of %u descriptor slots used\n", o.descriptors.size(), o.descriptor_slots);
  printf("module information block at %016llx: %zu modules\n", (unsigned long long)o.block,
         o.entries.size());
  // A module's end is the first address behind it, so its size is end - start without a +1.
  for (size_t i = 0; i < o.entries.size(); ++i) {
    Block_entry const &e = o.entries[i];
    printf("  module %zu: type %llu %016llx - %016llx size %llu crc32 %08x cmdline \"%s\"\n", i,
           (unsigned long long)e.type, (unsigned long long)e.start, (unsigned long long)e.end,
           (unsigned long long)(e.end - e.start), e.crc32, e.cmdline.c_str());
  }
}

// Also called for a boot that stopped: "started" is then false, "stop_message" holds the text
// instead of null, and the lists hold whatever the run had reached.
void print_json(Inputs const &in, Outcome const &o, std::vector<Sha> const &banks) {
  // A boot can stop before it prints any regions list. A bare list heading is then parsed in place
  // of the log, which gives empty "ram" and "regions" arrays, and the rest of the JSON is still
  // written.
  Picture p = picture_from_log(o.log.find("Regions of list") == std::string::npos
                                   ? "Regions of list 'regions'\n" : o.log);
  printf("{\n  \"image\": %s,\n  \"board\": \"%s\",\n  \"el\": %u,\n  \"loaded_at\": %s,\n"
         "  \"started\": %s,\n",
         json_string(in.image_path).c_str(), board_name(in.board), in.el, hex(o.image_first).c_str(),
         o.started ? "true" : "false");
  printf("  \"stop_message\": %s,\n", o.started ? "null" : json_string(o.stop_message).c_str());
  printf("  \"firmware\": %s,\n", json_string(in.firmware_said).c_str());
  printf("  \"ram\": [");
  for (size_t i = 0; i < p.ram.size(); ++i)
    printf("%s{\"first\": %s, \"last\": %s}", i ? ", " : "", hex(p.ram[i].first).c_str(),
           hex(p.ram[i].last).c_str());
  printf("],\n  \"regions\": [");
  // The comma goes before every element but the first, so an empty list stays valid JSON. The
  // other arrays here do the same.
  for (size_t i = 0; i < p.regions.size(); ++i)
    printf("%s\n    {\"first\": %s, \"last\": %s, \"type\": %s, \"name\": %s}", i ? "," : "",
           hex(p.regions[i].first).c_str(), hex(p.regions[i].last).c_str(),
           json_string(p.regions[i].type).c_str(), json_string(p.regions[i].name).c_str());
  printf("\n  ],\n  \"kip\": %s,\n  \"descriptor_slots\": %u,\n  \"descriptors\": [", hex(o.kip).c_str(),
         o.descriptor_slots);
  for (size_t i = 0; i < o.descriptors.size(); ++i) {
    Descriptor const &d = o.descriptors[i];
    printf("%s\n    {\"slot\": %u, \"first\": %s, \"last\": %s, \"type\": \"%s\", \"sub_type\": %u, "
           "\"kip_flag\": %s}", i ? "," : "", d.slot, hex(d.first).c_str(), hex(d.last).c_str(),
           descriptor_type_name(d.type), d.sub_type, d.kip_flag ? "true" : "false");
  }
  printf("\n  ],\n  \"module_block\": %s,\n  \"modules\": [", hex(o.block).c_str());
  for (size_t i = 0; i < o.entries.size(); ++i) {
    Block_entry const &e = o.entries[i];
    printf("%s\n    {\"type\": %llu, \"start\": %s, \"end\": %s, \"crc32\": \"%08x\", \"cmdline\": %s}",
           i ? "," : "", (unsigned long long)e.type, hex(e.start).c_str(), hex(e.end).c_str(), e.crc32,
           json_string(e.cmdline).c_str());
  }
  printf("\n  ],\n  \"firmware_map\": [");
  for (size_t i = 0; i < o.firmware_map.size(); ++i)
    printf("%s\n    {\"first\": %s, \"last\": %s, \"type\": \"%s\"}", i ? "," : "",
           hex(o.firmware_map[i].first).c_str(), hex(o.firmware_map[i].last).c_str(),
           memory_type_name(o.firmware_map[i].type));
  printf("\n  ],\n%s", measured_json(plan_tpm.events, banks, in.image_path, in.tpm).c_str());
  // Converted in a statement of its own, and json_replaced is read in a later printf. Within one
  // call the order in which arguments are evaluated is not fixed, so the flag could be read before
  // the strings had set it.
  std::string log = json_string(for_stdout(o.log));
  printf("  \"log\": %s,\n  \"note\": %s,\n", log.c_str(), json_string(firmware_note).c_str());
  // Last: every text above has been through json_string().
  printf("  \"text_replaced\": %s\n}\n",
         json_replaced ? "\"bytes that are no UTF-8 text are shown as U+FFFD\"" : "null");
}

// The stop of a boot's log, by the rule the plan's own stop uses.
int stop_of(const std::string &log_path) {
  // An empty message means that the log shows no stop; nothing is printed and the status is 1, so
  // a script can tell the two cases apart.
  std::string message = stop_message(read_whole_file(log_path, "log"));
  if (message.empty()) return 1;
  printf("%s\n", message.c_str());
  return 0;
}

// Where the generic board's firmware would load an image of the sizes given.
int placement_of(Inputs &in, const std::string &sizes) {
  // The first comma splits the two. Both are plain byte counts read by number(), so units such as
  // K or M are refused, unlike in --ram.
  size_t comma = sizes.find(',');
  if (comma == std::string::npos) usage("--placement-of takes SIZE_OF_IMAGE,FILE_SIZE");
  uint64_t size_of_image = number(sizes.substr(0, comma), "SizeOfImage");
  uint64_t file_size = number(sizes.substr(comma + 1), "file size");
  if (!size_of_image) usage("--placement-of: SizeOfImage 0");
  // choose_board() does not run for this request, as there is no image whose tag could choose, so
  // the board is the one set by the options. A log is refused because the placement comes from the
  // firmware's map.
  if (in.board != Board::generic || !in.firmware_log_path.empty())
    usage("--placement-of is for the generic board, with its firmware's map (no log)");
  // Has to precede firmware_placement(), just as main() completes the inputs before run_loader().
  complete_inputs(in);
  uint64_t base = firmware_placement(in, size_of_image, file_size);
  // Base 0 stands for "no room" and is never printed as an address.
  if (!base) throw q9image::Error("the firmware's map has no room for the image");
  printf("0x%llx\n", (unsigned long long)base);
  return 0;
}

// The image's board by its platform tag: --board may only repeat it.
void choose_board(Inputs &in) {
  Board tagged;
  if (!board_of_image(in.image_path, &tagged)) return;  // damaged: as given, else zcu102
  // Only a board named by --board can conflict. Without the option the tag silently replaces the
  // default in in.board.
  if (in.board_given && tagged != in.board) {
    fprintf(stderr,
            "q9image plan: %s is an image for the %s board (its \"q9i:PT\" attribute), not for the "
            "%s board: give --board %s or no --board\n",
            in.image_path.c_str(), board_name(tagged), board_name(in.board), board_name(tagged));
    exit(2);
  }
  in.board = tagged;
}

// What a stop that the exception level decides needs to go on.
void explain_el_stop(Inputs const &in, Outcome const &o) {
  // 19 is the length of "Kernel requires EL2", so only the start of the message is compared and
  // anything may follow. The two must change together, and with the loader's wording. At EL2 the
  // hint would make no sense, hence the test of in.el.
  if (in.el < 2 && o.stop_message.compare(0, 19, "Kernel requires EL2") == 0)
    fprintf(stderr, "q9image plan: planned at EL%u, the board's default; the kernel needs EL2: "
            "plan with --el 2, and boot with the firmware started at EL2 (q9boot-qemu --el2)\n",
            in.el);
}

// Draws from the log alone; no loader code is run. The image is optional: it adds its marks and
// replaces the log's path in the title.
int from_log(const std::string &log_path, const std::string &image, const std::string &svg) {
  if (svg.empty()) usage("--from-log draws a picture: give --svg FILE");
  // Created before the log is read, so an unsuitable picture path is reported before any work. Log
  // and image are named as inputs so that the picture cannot overwrite them; an empty image name
  // is skipped.
  Picture_file out(svg, {log_path, image});
  std::string log = read_whole_file(log_path, "log");
  Picture p = picture_from_log(log);
  p.title = "Memory after the boot of " + (image.empty() ? log_path : image) +
            ", from the loader's log";
  if (!image.empty()) add_image_marks(p, image);
  out.write(p);
  return 0;
}

}  // namespace

// Options are only collected in the loop, and checks that depend on the board wait until the
// image's tag has been read. The order of options on the command line therefore does not matter to
// those checks.
int main(int argc, char **argv) {
  Inputs in;
  bool json = false, full_log = false, firmware_given = false;
  std::string svg, log_path, stop_log, placement;
  // The bank used when --pcr-banks is absent.
  std::vector<Sha> banks = {Sha::sha256};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i to the option's value, so each option must call it exactly once. The next
    // argument is taken as it is, even when it begins with '-'.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(help, stdout);
      return 0;
    } else if (a == "--board") {
      std::string b = value();
      if (b == "zcu102") in.board = Board::zcu102;
      else if (b == "generic") in.board = Board::generic;
      else usage("unknown board '" + b + "' (zcu102 or generic)");
      // Lets choose_board() tell a board the user asked for from the default.
      in.board_given = true;
    } else if (a == "--firmware") {
      std::string f = value();
      if (!virt_firmware_by_name(f, &in.firmware)) usage("unknown firmware '" + f + "' (uboot or edk2)");
      // in.firmware alone cannot show whether the option was used; the check against the board
      // further down needs to know.
      firmware_given = true;
    } else if (a == "--ram") in.ram = ram_ranges(value());
    else if (a == "--firmware-map") in.firmware_map_path = value();
    else if (a == "--firmware-from-log") in.firmware_log_path = value();
    else if (a == "--devicetree") in.devicetree_path = value();
    else if (a == "--loaded-at") {
      in.loaded_at = number(value(), "load address");
      // A flag of its own, because 0 is an address that can be given.
      in.loaded_at_given = true;
    } else if (a == "--cmdline") {
      in.cmdline = value();
      // Likewise, an empty text is a valid value: it means no loader options, not the image's.
      in.cmdline_given = true;
    } else if (a == "--el") {
      in.el = unsigned(number(value(), "exception level"));
      if (in.el != 1 && in.el != 2) usage("--el is 1 or 2");
    } else if (a == "--ram-repeats") in.ram_repeats = true;
    else if (a == "--layout-only") in.layout_only = true;
    else if (a == "--tpm") in.tpm = true;
    else if (a == "--pcr-banks") {
      // Asking for bank values makes sense only with a TPM, so --tpm need not be given as well.
      in.tpm = true;
      std::string list = value();
      if (!banks_by_names(list, &banks)) usage("bad --pcr-banks '" + list + "' (sha1,sha256,sha384,sha512)");
    }
    else if (a == "--json") json = true;
    else if (a == "--log") full_log = true;
    else if (a == "--svg") svg = value();
    else if (a == "--from-log") log_path = value();
    else if (a == "--stop-of") stop_log = value();
    else if (a == "--placement-of") placement = value();
    else if (a == "--image") in.image_path = value();
    else if (!a.empty() && a[0] == '-') usage("unknown option '" + a + "'");
    else if (in.image_path.empty()) in.image_path = a;
    else usage("one image only");
  }
  try {
    // The three requests that plan no boot are served first and return at once. If several are
    // given, the first in this order wins.
    if (!stop_log.empty()) return stop_of(stop_log);
    if (!log_path.empty()) return from_log(log_path, in.image_path, svg);
    if (!placement.empty()) return placement_of(in, placement);
    if (in.image_path.empty()) usage("no image given");
    // Must run before the checks below: the tag can change in.board, and --firmware and
    // --devicetree are judged by the final board.
    choose_board(in);
    if (!in.firmware_map_path.empty() && !in.firmware_log_path.empty())
      usage("--firmware-map and --firmware-from-log both give the firmware's map: give one");
    if (firmware_given && in.board != Board::generic)
      usage("--firmware is for the generic board (the zcu102 board has its test firmware)");
    if (!in.devicetree_path.empty() && in.board != Board::generic)
      usage("--devicetree is for the generic board (the zcu102 loader reads no devicetree)");
    // Made before the run, so a bad picture path costs no planning. All input files are listed to
    // protect them from being overwritten; those not given are empty and skipped.
    Picture_file picture(svg, {in.image_path, in.firmware_map_path, in.firmware_log_path, in.devicetree_path});
    complete_inputs(in);
    Outcome o = run_loader(in);
    // JSON is printed whether or not the boot started. As text, a boot that started gets the full
    // report, and a stopped one only the loader's log up to the stop.
    if (json) print_json(in, o, banks);
    else if (o.started) {
      print_text(in, o, full_log);
      print_measured_text(plan_tpm.events, banks, in.image_path, in.tpm);
      fputs(firmware_note, stdout);
    }
    else fputs(for_stdout(o.log).c_str(), stdout);
    // A stopped boot leaves no picture: write() is not called, so nothing is committed.
    if (!svg.empty() && o.started) {
      Picture p = picture_from_log(o.log);
      p.title = "Planned boot of " + in.image_path;
      // The plan knows where the image lies and passes the range on; from_log() leaves these
      // fields unset.
      p.has_image = true;
      p.image_first = o.image_first;
      p.image_last = o.image_last;
      add_image_marks(p, in.image_path);
      picture.write(p);
    }
    if (!o.started) {
      // stdout is buffered when it is not a terminal. Flushing it first keeps the log ahead of the
      // stop message where both streams go to the same file.
      fflush(stdout);
      fprintf(stderr, "q9image plan: the boot would stop: %s\n", o.stop_message.c_str());
      explain_el_stop(in, o);
      // Status 1 says that the plan worked and the boot would stop; a plan that could not be made
      // ends with 3 below.
      return 1;
    }
    return 0;
  } catch (q9image::Error const &e) {
    // Reached for unreadable or malformed inputs, including errors thrown while the picture is
    // written after a successful run.
    fprintf(stderr, "q9image plan: error: %s\n", e.what());
    return 3;
  } catch (Memory_fault const &f) {
    // Outside the loader's run: the plan's own setup of its inputs.
    fprintf(stderr, "q9image plan: error: 0x%llx lies outside what the plan can model\n",
            (unsigned long long)f.address);
    return 3;
  }
}
