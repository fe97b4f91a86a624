/*
 * Runs the loader's own readers over a build request, so that what the boot would refuse is
 * refused while the image is built. check_boot_modules walks the segments of ELF modules, and for
 * the kernel Loaded_kernel copies them into memory where find_kip and find_kernel_options search.
 * A reader stops by throwing Loader_stop, which becomes an Error naming the module and the boot's
 * own message. For options, check_loader_options throws on ranges that cannot work, while the two
 * warning functions return texts. Descriptor 1 and the global regions_list are swapped during a
 * check, so two checks cannot run at once.
 */
#include "payload_checks.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "elf_reader.h"
#include "include/kip_layout.h"
#include "include/le_bytes.h"
#include "include/mbi_layout.h"
#include "cpu.h"
#include "kernel_cmdline.h"
#include "kip_discovery.h"
#include "loader_options.h"
#include "boot_lists.h"
#include "option_text.h"
#include "region.h"
#include "region_list.h"

namespace q9image {

using namespace boot_image;

namespace {

// The node whose info page and options record the boot fills first.
constexpr unsigned first_node = 0;
constexpr size_t kernel_regions = 64;
constexpr uint64_t max_kernel_span = uint64_t(64) << 30;

// The loader's readers print what they find; the tool keeps that text off
// its own output and quotes it when the readers stop.
class Console_capture {
public:
  Console_capture() {
    // Text already buffered belongs to the real output, so it is flushed before the switch.
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    if (file_ && saved_ >= 0) dup2(fileno(file_), 1);
  }
  ~Console_capture() { text(); }
  std::string text() {
    // saved_ doubles as the done mark: the first call restores and collects, later ones return the
    // same string.
    if (saved_ < 0) return captured_;
    // The loader's buffered text has to reach the file before descriptor 1 turns back.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    if (file_) {
      // The duplicate shares the file's offset, which now stands behind the last byte written.
      rewind(file_);
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) captured_.append(buf, n);
      fclose(file_);
    }
    return captured_;
  }

private:
  FILE *file_ = nullptr;
  int saved_ = -1;
  std::string captured_;
};

// A module's bytes where the loader's readers can reach them: in the
// request, or read into memory (a Source_copy, never a mapping of the file).
class Module_bytes {
public:
  // Data held in the request is borrowed, so m has to outlive this object; a source is copied and
  // owned.
  explicit Module_bytes(const Module_input &m) : size_(size_t(m.size())) {
    if (!m.source) {
      start_ = m.data.data();
      return;
    }
    copy_.reset(new Source_copy(*m.source));
    start_ = copy_->data();
  }
  Module_desc desc(const char *name) const {
    // The end lies one past the last byte; the descriptor holds bare addresses, so the bytes have
    // to outlive it.
    unsigned long a = reinterpret_cast<unsigned long>(start_);
    return Module_desc{a, a + size_, name, nullptr};
  }

private:
  const uint8_t *start_ = nullptr;
  size_t size_;
  std::unique_ptr<Source_copy> copy_;
};

struct Segment {
  // filesz bytes at offset in the file go to paddr; the rest up to memsz has no file bytes and
  // reads as zero.
  uint64_t offset, filesz, paddr, memsz;
};

struct Segment_walk {
  Module_desc mod;  // first: elf_walk reads it
  std::vector<Segment> loaded;
};

int collect_segment(void *ctx, uint64_t p_offset, uint64_t p_filesz, uint64_t p_paddr, uint64_t, uint64_t p_memsz,
                    uint64_t, uint32_t flags) {
  if ((flags & Sect_alloc) && p_memsz)
    static_cast<Segment_walk *>(ctx)->loaded.push_back({p_offset, p_filesz, p_paddr, p_memsz});
  return 0;
}

std::string boot_stop(const std::string &loader_message) {
  return " (the boot would stop with \"" + loader_message + "\")";
}

std::string quoted_detail(const std::string &console) {
  std::string detail;
  // Joins the lines for a one-line message: two lines a and b give [loader: a b], and blank text
  // gives nothing.
  for (char c : console) {
    if (c == '\n') c = ' ';
    detail += c;
  }
  while (!detail.empty() && detail.back() == ' ') detail.pop_back();
  size_t start = detail.find_first_not_of(' ');
  return start == std::string::npos ? "" : " [loader: " + detail.substr(start) + "]";
}

// The ELF image as reserve_binary and load_binary read it.
Segment_walk walk_elf(const Module_input &m, size_t index, const Module_bytes &bytes) {
  Segment_walk w{bytes.desc(m.name.c_str()), {}};
  const char *error = "";
  Console_capture console;
  int r;
  try {
    // Fails in two ways: a reader that stops throws, and a file that is not the right kind of ELF
    // comes back as a nonzero result with its reason in error.
    r = elf_walk(collect_segment, &w, &error, nullptr);
  } catch (const Loader_stop &stop) {
    throw Error(module_culprit(m, index) + ": the ELF image is damaged: " + stop.message);
  }
  if (r != 0)
    throw Error(module_culprit(m, index) + " is not an ELF64 little-endian AArch64 executable (" + error + ")" +
                boot_stop(std::string("Could not gather load section infos (") + error + ")"));
  return w;
}

// The kernel's segments copied as load_binary places them (at one offset,
// here into anonymous memory), entered as Kern regions, then searched by
// the loader's KIP and options discovery.
class Loaded_kernel {
public:
  Loaded_kernel(const Segment_walk &w, const std::string &who) {
    uint64_t lowest = ~0ull, highest = 0;
    for (const Segment &s : w.loaded) {
      lowest = std::min(lowest, s.paddr);
      highest = std::max(highest, s.paddr + s.memsz);
    }
    if (w.loaded.empty()) throw Error(who + ": the kernel has no loadable segment");
    // Segments at 0x1000 of 0x800 bytes and at 0x3000 of 0x1000 bytes give 0x4000 - 0x1000 =
    // 0x3000, the gap included.
    span_ = highest - lowest;
    if (highest < lowest || span_ > max_kernel_span) throw Error(who + ": the kernel's segments span more than 64 GiB");
    // Anonymous pages read as zero, so the part of a segment beyond its file bytes needs no
    // clearing, and gaps cost no memory until touched.
    void *p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw Error(who + ": no memory to check the kernel's segments");
    base_ = static_cast<uint8_t *>(p);
    // Added to a load address it gives the host address. It wraps when the mapping lies below
    // lowest, and the later sum wraps back, since the arithmetic is unsigned.
    offset_ = reinterpret_cast<uint64_t>(base_) - lowest;
    // The discovery reads the boot's own regions list: it lends it slots of
    // its own for the kernel's segments and gets its own back after.
    saved_regions_ = regions_list;
    regions_list.init(region_slots_, region_slots_ + kernel_regions, "regions");
    const uint8_t *image = reinterpret_cast<const uint8_t *>(w.mod.start);
    try {
      for (const Segment &s : w.loaded) {
        regions_list.add(Region::start_size(s.paddr + offset_, s.memsz, w.mod.name, Region::Kern, 0, false));
        // memsz caps the copy, so a segment with more file bytes than memory does not write past
        // its place.
        memcpy(base_ + (s.paddr - lowest), image + s.offset, std::min(s.filesz, s.memsz));
      }
    } catch (...) {
      // The destructor does not run when the constructor throws, so the boot's list would stay
      // replaced.
      release();
      throw;
    }
  }
  ~Loaded_kernel() { release(); }
  unsigned long long offset() const { return offset_; }

private:
  void release() {
    // The list goes back first, so it does not describe memory already unmapped.
    regions_list = saved_regions_;
    if (base_) munmap(base_, span_);
    base_ = nullptr;
  }

  uint8_t *base_ = nullptr;
  uint64_t span_ = 0, offset_ = 0;
  Region region_slots_[kernel_regions];
  Region_list saved_regions_;
};

void check_kip_fields(const q9_kernel_info_t *kip, const std::string &who) {
  uint32_t version = uint32_t(le_read32(kip->raw + kip::off_version));
  if ((version & kip::version_mask) != kip::version_expected)
    throw Error(who + ": its kernel info page has version " + hex(version) + "; the loader boots only version " +
                hex(kip::version_expected) + " (bits " + hex(kip::version_mask) + ")" +
                boot_stop("cannot load kernels other than Tarvek"));
  uint32_t descriptors = uint32_t(le_read32(kip->raw + kip::off_mem_desc_offset));
  // The descriptors come behind the page's fixed part, so an offset below kip::size would overlap
  // it; one equal to it is accepted.
  if (descriptors < kip::size)
    throw Error(who + ": its kernel info page puts the memory descriptors at offset " + std::to_string(descriptors) +
                ", inside the page's first " + std::to_string(kip::size) + " bytes" +
                boot_stop("Assertion '(unsigned long)md - (unsigned long)q9i >= sizeof(*q9i)' failed"));
}

// The loader's console speaks of the host memory the kernel was copied
// into: each number that is such an address (hex, with or without 0x)
// becomes the kernel's own address and the offset in the file of the byte
// there.
std::string kernel_addresses(const std::string &console, const Segment_walk &w, uint64_t offset) {
  auto is_word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  size_t at = 0;
  while (at < console.size()) {
    // A number starts only where a word does, so the dd in address is left alone.
    if (!isxdigit(static_cast<unsigned char>(console[at])) || (at > 0 && is_word(console[at - 1]))) {
      out += console[at++];
      continue;
    }
    size_t digits = console.compare(at, 2, "0x") == 0 ? at + 2 : at;
    size_t end = digits;
    while (end < console.size() && isxdigit(static_cast<unsigned char>(console[end]))) ++end;
    std::string number = console.substr(at, end - at);
    // Refuses a bare 0x, more digits than 64 bits hold, and words that merely begin with hex
    // digits, such as address. One character is copied, and the rule above keeps the rest of the
    // word from being tried again.
    if (end == digits || end - digits > 16 || (end < console.size() && is_word(console[end]))) {
      out += console[at++];
      continue;
    }
    // Undoes the shift of Loaded_kernel. A number that is no host address, such as a count or the
    // word dead, usually lands outside the segments and is copied unchanged.
    uint64_t paddr = strtoull(console.c_str() + digits, nullptr, 16) - offset;
    for (const Segment &s : w.loaded) {
      if (paddr >= s.paddr && paddr - s.paddr < s.memsz) {
        // With paddr 0x1000, offset 0x200, filesz 0x100 and memsz 0x300 in the segment, address
        // 0x1010 is at file offset 0x210, while 0x1150 lies past the file bytes.
        number = hex(paddr) + (paddr - s.paddr < s.filesz ? ", file offset " + hex(s.offset + (paddr - s.paddr))
                                                          : std::string(", past the segment's file bytes"));
        break;
      }
    }
    out += number;
    at = end;
  }
  return out;
}

void check_kernel(const Module_input &m, size_t index, const Segment_walk &w) {
  const std::string who = module_culprit(m, index);
  Console_capture console;
  // Follows the progress through the try block, so the message names the step that stopped.
  const char *stage = "its segments";
  uint64_t offset = 0;
  try {
    Loaded_kernel loaded(w, who);
    // Kept outside the block: loaded is gone, its memory unmapped and the list restored, before
    // the handler runs, which needs the number alone.
    offset = loaded.offset();
    stage = "its kernel info page (KIP)";
    q9_kernel_info_t *kip = find_kip(w.mod, loaded.offset(), first_node);
    if (!kip) throw Loader_stop{"No KIP found!"};
    check_kip_fields(kip, who);
    stage = "its kernel options record";
    find_kernel_options(w.mod, loaded.offset(), first_node, kip);
  } catch (const Loader_stop &stop) {
    throw Error(who + ": the loader cannot use " + stage + " for node " + std::to_string(first_node) +
                boot_stop(stop.message) + quoted_detail(kernel_addresses(console.text(), w, offset)));
  }
}

bool is_elf_module(unsigned type) { return type == Mod_kernel || type == Mod_pager0 || type == Mod_roottask; }

}  // namespace

void check_boot_modules(const Build_request &r) {
  if (r.modules.size() > mbi::max_mods)
    throw Error("too many modules: " + std::to_string(r.modules.size()) + "; the loader takes at most " +
                std::to_string(mbi::max_mods) +
                boot_stop("Assertion 'mbi->mods_count <= " + std::to_string(mbi::max_mods) + "' failed"));
  long kernel = -1;
  // A pass of its own, so a second kernel is refused before any module is read.
  for (size_t i = 0; i < r.modules.size(); ++i) {
    const Module_input &m = r.modules[i];
    if (m.type != Mod_kernel) continue;
    if (kernel >= 0)
      throw Error(module_culprit(m, i) + " is a second kernel (module " + std::to_string(kernel) +
                  " is the first); the loader boots only the first: give one kernel");
    kernel = long(i);
  }
  for (size_t i = 0; i < r.modules.size(); ++i) {
    const Module_input &m = r.modules[i];
    // What the records cannot hold is refused when the image is laid out.
    if (!is_elf_module(m.type) || m.size() == 0 || m.size() > 0xffffffffull) continue;
    // Declared before w, whose addresses point into it; made anew for each module, so one copy is
    // held at a time.
    std::unique_ptr<Module_bytes> bytes;
    try {
      bytes.reset(new Module_bytes(m));
    } catch (const Error &e) {
      throw Error(module_culprit(m, i) + ": " + e.what());
    }
    Segment_walk w = walk_elf(m, i, *bytes);
    if (m.type == Mod_kernel) check_kernel(m, i, w);
  }
}

namespace {

// The terminator counts as an end, so line[stop] may be read at the string's size.
bool ends_word(char c) { return c == '\0' || is_white_space(c); }

std::string word_at(const std::string &line, size_t at) {
  return line.substr(at, word_length(line.c_str() + at));
}

// What the loader's reader made of an occurrence it does not use as
// written; empty when it reads it as written.
std::string mem_option_problem(const std::string &line, const Mem_option &m) {
  const size_t value = m.at + strlen("-mem=");
  const char stop = line[m.stop];
  switch (m.reading) {
    case Mem_option::Size_unreadable: return "its size does not fit in 64 bits";
    case Mem_option::Size_zero:
      if (m.stop == value) return "it has no size (write -mem=SIZE@START, e.g. -mem=512M@0x0)";
      return "its size is 0";
    case Mem_option::No_at:
      if (ends_word(stop)) return "it has no '@START' (write -mem=SIZE@START)";
      return std::string("'") + stop + "' is not a size suffix (G, M, K or k) and no '@' follows the size";
    case Mem_option::Start_unreadable: return "its start does not fit in 64 bits";
    case Mem_option::Accepted:
    case Mem_option::Wraps: break;
  }
  return "";
}

// The text the loader reads of an accepted occurrence, when it is not all of it.
std::string mem_option_leftover(const std::string &line, const Mem_option &m) {
  // The reader stopped right behind the '@', so no digit followed it.
  if (line[m.stop - 1] == '@') return "it has no start address behind the '@', so the start is 0";
  if (ends_word(line[m.stop])) return "";
  return "the text '" + word_at(line, m.stop) + "' behind the start address is not read";
}

std::string mem_range(const Mem_option &m) { return "-mem=" + hex(m.size) + "@" + hex(m.start); }

// Names written without the "=" the loader looks for: it never sees them.
const struct {
  const char *word, *hint;
} near_misses[] = {
  {"-mem", "write -mem=SIZE@START"},
  {"-maxmem", "write -maxmem=MEGABYTES"},
};

void warn_near_misses(const std::string &line, std::vector<std::string> &warnings) {
  for (const auto &n : near_misses)
    for (const char *p = line.c_str(); (p = find_option(p, n.word)); ++p) {
      std::string word = word_at(line, size_t(p - line.c_str()));
      // A correct -mem= is passed over; for -mem alone the index is the word's length and gives
      // the terminator.
      if (word[strlen(n.word)] != '=')
        warnings.push_back("loader option '" + word + "' is ignored by the loader: " + n.hint);
    }
}

// A number option whose number the reader stopped short of the word's end.
bool misread(const std::string &line, const Loader_options::Number_text &t) {
  // begin is 0 when the option is absent, since a value cannot stand before its name. An end equal
  // to begin means no digits, and 12x stops at the x.
  return t.begin && (t.end == t.begin || !ends_word(line[t.end]));
}

}  // namespace

void check_loader_options(const std::string &cmdline) {
  Mem_option m;
  for (Mem_option_walk walk(cmdline.c_str()); walk.next(&m);) {
    const std::string what = "loader option '" + word_at(cmdline, m.at) + "'";
    if (m.reading == Mem_option::Wraps)
      throw Error(what + " (" + mem_range(m) + ") runs past the end of the address space" +
                  boot_stop("Bogus '" + mem_range(m) + "' parameter: the range runs past the end of the address space"));
    // An ignored occurrence does not affect the boot, so it is left to loader_option_warnings.
    if (!m.ignored() && m.last() > physical_address_end(max_physical_address_bits))
      throw Error(what + " (" + mem_range(m) + ") ends above the " + std::to_string(max_physical_address_bits) +
                  "-bit physical address range of any AArch64 processor");
  }
}

std::vector<std::string> loader_option_warnings(const std::string &cmdline) {
  std::vector<std::string> warnings;
  const Loader_options o = read_loader_options(cmdline.c_str());
  Mem_option m;
  for (Mem_option_walk walk(cmdline.c_str()); walk.next(&m);) {
    const std::string what = "loader option '" + word_at(cmdline, m.at) + "'";
    if (m.ignored()) {
      warnings.push_back(what + " is ignored by the loader: " + mem_option_problem(cmdline, m));
    } else if (m.reading == Mem_option::Accepted) {
      // Only accepted occurrences can have a leftover; one that wraps is refused by
      // check_loader_options.
      std::string leftover = mem_option_leftover(cmdline, m);
      if (!leftover.empty()) warnings.push_back(what + " is read as " + mem_range(m) + " by the loader: " + leftover);
    }
  }
  warn_near_misses(cmdline, warnings);
  // begin points at the value, so stepping back over the name finds the whole word; the shift by
  // 20 turns bytes into megabytes.
  if (misread(cmdline, o.maxmem_text))
    warnings.push_back("loader option '" + word_at(cmdline, o.maxmem_text.begin - strlen("-maxmem=")) +
                       "' is read as " + std::to_string(o.ram_limit >> 20) +
                       " MB by the loader: the value is a decimal number of megabytes");
  // The loop starts behind the first occurrence: of -maxmem=512 -maxmem=256 only the second is
  // reported.
  if (const char *p = find_option(cmdline.c_str(), "-maxmem="))
    for (p += strlen("-maxmem="); (p = find_option(p, "-maxmem=")); p += strlen("-maxmem="))
      warnings.push_back("loader option '" + word_at(cmdline, size_t(p - cmdline.c_str())) +
                         "' is ignored by the loader: only the first -maxmem= counts");
  if (misread(cmdline, o.modaddr_text))
    warnings.push_back("loader option '-modaddr' is read as " + hex(o.modaddr) +
                       " by the loader: a number follows the name and one separator");
  return warnings;
}

std::vector<std::string> kernel_option_warnings(const Build_request &r) {
  std::vector<std::string> warnings;
  for (size_t i = 0; i < r.modules.size(); ++i) {
    const Module_input &m = r.modules[i];
    if (m.type != Mod_kernel) continue;
    size_t length;
    // A value of exactly kdx_cmd_max characters passes whole and gives no warning.
    if (kdx_cmd_value(module_cmdline(m).c_str(), &length) && length > kdx_cmd_max)
      warnings.push_back(module_culprit(m, i) + ": kernel option '-kdx_cmd' has a value of " +
                         std::to_string(length) + " characters; the loader passes its first " +
                         std::to_string(kdx_cmd_max) + " to the kernel");
  }
  return warnings;
}

}  // namespace q9image
