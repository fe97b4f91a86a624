#include "payload_checks.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "elf_reader.h"
#include "include/kip_layout.h"
#include "include/le_bytes.h"
#include "include/mbi_layout.h"
#include "kip_discovery.h"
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
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    if (file_ && saved_ >= 0) dup2(fileno(file_), 1);
  }
  ~Console_capture() { text(); }
  std::string text() {
    if (saved_ < 0) return captured_;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    if (file_) {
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
  explicit Module_bytes(const Module_input &m) : size_(size_t(m.size())) {
    if (!m.source) {
      start_ = m.data.data();
      return;
    }
    copy_.reset(new Source_copy(*m.source));
    start_ = copy_->data();
  }
  Module_desc desc(const char *name) const {
    unsigned long a = reinterpret_cast<unsigned long>(start_);
    return Module_desc{a, a + size_, name, nullptr};
  }

private:
  const uint8_t *start_ = nullptr;
  size_t size_;
  std::unique_ptr<Source_copy> copy_;
};

struct Segment {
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
    span_ = highest - lowest;
    if (highest < lowest || span_ > max_kernel_span) throw Error(who + ": the kernel's segments span more than 64 GiB");
    void *p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw Error(who + ": no memory to check the kernel's segments");
    base_ = static_cast<uint8_t *>(p);
    offset_ = reinterpret_cast<uint64_t>(base_) - lowest;
    // The discovery reads the boot's own regions list: it lends it slots of
    // its own for the kernel's segments and gets its own back after.
    saved_regions_ = regions_list;
    regions_list.init(region_slots_, region_slots_ + kernel_regions, "regions");
    const uint8_t *image = reinterpret_cast<const uint8_t *>(w.mod.start);
    try {
      for (const Segment &s : w.loaded) {
        regions_list.add(Region::start_size(s.paddr + offset_, s.memsz, w.mod.name, Region::Kern, 0, false));
        memcpy(base_ + (s.paddr - lowest), image + s.offset, std::min(s.filesz, s.memsz));
      }
    } catch (...) {
      release();
      throw;
    }
  }
  ~Loaded_kernel() { release(); }
  unsigned long long offset() const { return offset_; }

private:
  void release() {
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
  if (descriptors < kip::size)
    throw Error(who + ": its kernel info page puts the memory descriptors at offset " + std::to_string(descriptors) +
                ", inside the page's first " + std::to_string(kip::size) + " bytes" +
                boot_stop("Assertion '(unsigned long)md - (unsigned long)q9i >= sizeof(*q9i)' failed"));
}

void check_kernel(const Module_input &m, size_t index, const Segment_walk &w) {
  const std::string who = module_culprit(m, index);
  Console_capture console;
  const char *stage = "its segments";
  try {
    Loaded_kernel loaded(w, who);
    stage = "its kernel info page (KIP)";
    q9_kernel_info_t *kip = find_kip(w.mod, loaded.offset(), first_node);
    if (!kip) throw Loader_stop{"No KIP found!"};
    check_kip_fields(kip, who);
    stage = "its kernel options record";
    find_kernel_options(w.mod, loaded.offset(), first_node, kip);
  } catch (const Loader_stop &stop) {
    throw Error(who + ": the loader cannot use " + stage + " for node " + std::to_string(first_node) +
                boot_stop(stop.message) + quoted_detail(console.text()));
  }
}

bool is_elf_module(unsigned type) { return type == Mod_kernel || type == Mod_pager0 || type == Mod_roottask; }

}  // namespace

void check_boot_modules(const Build_request &r) {
  if (r.modules.size() > mbi::max_mods)
    throw Error("too many modules: " + std::to_string(r.modules.size()) + "; the loader takes at most " +
                std::to_string(mbi::max_mods) + boot_stop("Assertion 'mbi->mods_count <= 128' failed"));
  long kernel = -1;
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

std::string word_at(const char *p) {
  const char *q = p;
  while (*q && !is_white_space(*q)) ++q;
  return std::string(p, size_t(q - p));
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// "-mem=SIZE@START" as add_mem_options reads it; empty when it is taken.
std::string mem_option_problem(const std::string &word) {
  const char *text = word.c_str() + strlen("-mem=");
  unsigned long long size, start;
  const char *stop;
  if (parse_mem_size(text, &size, &stop)) return "its size does not fit in 64 bits";
  if (stop == text) return "it has no size (write -mem=SIZE@START, e.g. -mem=512M@0x0)";
  if (size == 0) return "its size is 0";
  if (*stop != '@') {
    if (*stop == '\0') return "it has no '@START' (write -mem=SIZE@START)";
    return std::string("'") + *stop + "' is not a size suffix (G, M, K or k) and no '@' follows the size";
  }
  const char *start_text = stop + 1;
  if (parse_mem_size(start_text, &start, &stop)) return "its start does not fit in 64 bits";
  if (stop == start_text) return "it has no start address behind the '@'";
  if (*stop) return "the text '" + std::string(stop) + "' behind the start address is not read";
  return "";
}

}  // namespace

std::vector<std::string> loader_option_warnings(const std::string &cmdline) {
  std::vector<std::string> warnings;
  const char *line = cmdline.c_str();
  bool maxmem_seen = false, modaddr_seen = false;
  for (const char *p = line; *p;) {
    while (*p && is_white_space(*p)) ++p;
    if (!*p) break;
    const std::string word = word_at(p);
    p += word.size();
    const std::string what = "loader option '" + word + "'";
    if (starts_with(word, "-mem=")) {
      std::string problem = mem_option_problem(word);
      if (!problem.empty()) warnings.push_back(what + " is ignored by the loader: " + problem);
    } else if (word == "-mem") {
      warnings.push_back(what + " is ignored by the loader: write -mem=SIZE@START");
    } else if (starts_with(word, "-maxmem=")) {
      if (maxmem_seen) {
        warnings.push_back(what + " is ignored by the loader: only the first -maxmem= counts");
        continue;
      }
      maxmem_seen = true;
      const char *value = word.c_str() + strlen("-maxmem=");
      unsigned long long mb = read_decimal(value, nullptr);
      bool decimal = *value && strspn(value, "0123456789") == strlen(value);
      if (!decimal)
        warnings.push_back(what + " is read as " + std::to_string(mb) +
                           " MB by the loader: the value is a decimal number of megabytes");
    } else if (starts_with(word, "-maxmem")) {
      warnings.push_back(what + " is ignored by the loader: write -maxmem=MEGABYTES");
    } else if (starts_with(word, "-modaddr") && !modaddr_seen) {
      // Behind the name one separator, not examined, then the number; as
      // the last word of the line it has none and the default stays.
      modaddr_seen = true;
      const char *number = p - word.size() + strlen("-modaddr");
      if (!*number) continue;
      ++number;
      const char *end;
      unsigned long long value = read_number(number, &end);
      if (end == number || (*end && !is_white_space(*end)))
        warnings.push_back("loader option '-modaddr' is read as " + hex(value) +
                           " by the loader: a number follows the name and one separator");
    }
  }
  return warnings;
}

}  // namespace q9image
