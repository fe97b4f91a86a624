// The memory picture: RAM from top to bottom of the page, every region of
// the regions list a box coloured by its type and labelled with its name
// and range, the loader's own image and the packed copies of the ELF files
// drawn as what they are, long free stretches and holes between RAM ranges
// broken; a legend of the colours above, the link addresses beside.
#include "plan_picture.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common.h"
#include "image_reader.h"
#include "include/boot_image_format.h"
#include "include/le_bytes.h"

namespace plan {

const char replaced_note[] =
    "Names that held bytes which are no UTF-8 text, or characters XML does not allow, show "
    "\xef\xbf\xbd (U+FFFD) in their place.";

namespace {

constexpr double box_min = 18;        // px: the least height of a drawn range
constexpr double broken_height = 26;  // px: a free stretch or hole too long to draw
constexpr double pixels_per_mib = 6;  // the scale of everything not broken
constexpr uint64_t mib = 1ull << 20;
constexpr uint64_t broken_from = 48 * mib;  // longer stretches are broken
constexpr double bar_x = 190, bar_w = 150, label_x = 360, min_width = 1120;
constexpr double label_px = 11, note_px = 10;  // font sizes
// Text widths are estimated from the character count: labels are mostly
// digits and lower-case letters, under 0.58 em on average in DejaVu Sans.
constexpr double em_per_char = 0.58;
constexpr double gap = 30;  // px between the labels and the link notes

double text_width(std::string const &s, double px) { return double(s.size()) * px * em_per_char; }

struct Row {
  uint64_t first, last;
  enum Kind { region, free_ram, hole, loader, copy } kind;
  std::string type, name;
  std::string module;  // a region that is a packed module: its name
  double y = 0, h = 0;
};

const char *colour_of(std::string const &type, std::string const &name) {
  if (name == "devicetree") return "#2a9d8f";
  if (type == "Kern") return "#e4572e";
  if (type == "Pager0") return "#f3a712";
  if (type == "Root") return "#29335c";
  if (type == "Boot") return "#4ea5d9";
  if (type == "Arch") return "#6c757d";
  if (type == "Info") return "#a8c686";
  return "#b0b0b0";
}

constexpr const char *free_fill = "#f4f4f4";
constexpr const char *loader_fill = "#c9b3e6";
constexpr const char *copy_fill = "#fbe3c2";

struct Legend_entry {
  const char *fill;
  const char *text;
};

const Legend_entry legend[] = {
    {"#e4572e", "Kern: the kernel"},
    {"#f3a712", "Pager0: the root pager"},
    {"#29335c", "Root: the root task, the module block, the modules"},
    {"#4ea5d9", "Boot: the loader's boot data"},
    {"#6c757d", "Arch: the firmware's"},
    {"#2a9d8f", "devicetree: the copy for the kernel"},
    {loader_fill, "the loader's own image: free for the kernel after the start"},
    {copy_fill, "packed copy of an ELF file: free RAM for the kernel"},
    {free_fill, "free RAM"},
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Set by xml() when it replaced anything; render_svg() reads and resets it.
bool text_replaced = false;

bool xml_allows(uint32_t c) {
  return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
         c >= 0x10000;
}

// Text fit for XML whatever its bytes: markup escaped; bytes that are no
// UTF-8 and characters XML does not allow (C0 controls other than tab,
// line feed and carriage return, U+FFFE, U+FFFF) become U+FFFD.
std::string xml(std::string const &s) {
  static const char replacement[] = "\xef\xbf\xbd";
  std::string out;
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = q9image::utf8_sequence(s, i);
    if (n == 0 || !xml_allows(q9image::utf8_value(s, i, n))) {
      out += replacement;
      text_replaced = true;
      n = n ? n : 1;
      continue;
    }
    char c = s[i];
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&apos;";
    else out.append(s, i, n);
  }
  return out;
}

std::string size_text(uint64_t bytes) {
  char t[40];
  if (bytes >= mib && bytes % (mib / 10) == 0) snprintf(t, sizeof t, "%.1f MiB", double(bytes) / mib);
  else if (bytes >= mib) snprintf(t, sizeof t, "%.2f MiB", double(bytes) / mib);
  else snprintf(t, sizeof t, "%llu KiB", (unsigned long long)((bytes + 1023) / 1024));
  return t;
}

std::string range_text(uint64_t first, uint64_t last) {
  char t[64];
  snprintf(t, sizeof t, "%llx-%llx", (unsigned long long)first, (unsigned long long)last);
  return t;
}

// Free RAM cut at an address, so that what lies in it is drawn from there.
void split_free_rows(std::vector<Row> &rows, uint64_t a) {
  for (size_t i = 0; i < rows.size(); ++i) {
    Row r = rows[i];
    // A cut at the row's first address is skipped as well, because it would leave an empty row in
    // front. Free 0x1000-0x4fff cut at 0x3000 becomes 0x1000-0x2fff and 0x3000-0x4fff.
    if (r.kind != Row::free_ram || a <= r.first || a > r.last) continue;
    rows[i].last = a - 1;
    r.first = a;
    rows.insert(rows.begin() + long(i) + 1, r);
    return;
  }
}

// The free RAM in [first, last] drawn as kind: what the regions list does
// not show because the kernel may take it.
void mark_free_rows(std::vector<Row> &rows, uint64_t first, uint64_t last, Row::Kind kind,
                    std::string const &name) {
  split_free_rows(rows, first);
  if (last != ~0ull) split_free_rows(rows, last + 1);
  for (Row &r : rows)
    if (r.kind == Row::free_ram && r.first >= first && r.last <= last) {
      r.kind = kind;
      r.name = name;
    }
}

// A packed copy: free RAM (the ELF files, given back once loaded) or the
// region of a module that stays (named after it).
void mark_copy(std::vector<Row> &rows, Picture_range const &c) {
  for (Row &r : rows)
    if (r.kind == Row::region && r.first == c.first) {
      r.module = c.name;
      return;
    }
  // The zeros up to the page end went back with the copy.
  mark_free_rows(rows, c.first, c.last | (boot_image::page_size - 1), Row::copy, c.name);
}

// Regions, the free RAM between them and the holes between RAM ranges, in
// address order.
std::vector<Row> rows_of(Picture const &p) {
  std::vector<Row> rows;
  // The loader image is not in the list the loader prints (what is left of
  // it is free for the kernel): it is drawn from the load address it had.
  std::vector<Picture_range> used = p.regions;
  std::sort(used.begin(), used.end(),
            [](Picture_range const &a, Picture_range const &b) { return a.first < b.first; });
  std::vector<Picture_range> ram = p.ram;
  std::sort(ram.begin(), ram.end(),
            [](Picture_range const &a, Picture_range const &b) { return a.first < b.first; });
  uint64_t at = ram.empty() ? (used.empty() ? 0 : used.front().first) : ram.front().first;
  auto free_up_to = [&](uint64_t end) {  // [at, end) without regions
    for (Picture_range const &r : ram) {
      uint64_t b = std::max(at, r.first), e = std::min(end - 1, r.last);
      if (b > e || end == 0) continue;
      if (b > at) rows.push_back({at, b - 1, Row::hole, "", "", ""});
      rows.push_back({b, e, Row::free_ram, "", "", ""});
      at = e + 1;
    }
    if (at < end && !ram.empty() && at > ram.front().first)
      rows.push_back({at, end - 1, Row::hole, "", "", ""});
    if (at < end) at = end;
  };
  for (Picture_range const &u : used) {
    if (u.first > at) free_up_to(u.first);
    rows.push_back({u.first, u.last, Row::region, u.type, u.name, ""});
    if (u.last + 1 > at) at = u.last + 1;
  }
  if (!ram.empty() && at <= ram.back().last) free_up_to(ram.back().last + 1);
  for (Picture_range const &c : p.copies) mark_copy(rows, c);
  if (p.has_image) mark_free_rows(rows, p.image_first, p.image_last, Row::loader, "");
  return rows;
}

double place(std::vector<Row> &rows, double top) {
  double y = top;
  for (Row &r : rows) {
    uint64_t size = r.last - r.first + 1;
    bool broken = r.kind != Row::region && size >= broken_from;
    r.h = broken ? broken_height : std::max(box_min, double(size) / mib * pixels_per_mib);
    r.y = y;
    y += r.h;
  }
  return y;
}

bool broken(Row const &r) { return r.kind != Row::region && r.last - r.first + 1 >= broken_from; }

std::string label_of(Row const &r) {
  uint64_t size = r.last - r.first + 1;
  std::string range = range_text(r.first, r.last);
  switch (r.kind) {
    case Row::free_ram:
      return "free " + size_text(size) + (broken(r) ? " (not to scale)" : "") + "  " + range;
    case Row::loader:
      return "the loader's own image  " + range + "  " + size_text(size) +
             (broken(r) ? " (not to scale)" : "") + ", free after the start";
    case Row::copy:
      return r.name + ", packed copy  " + range + "  " + size_text(size) + ", free RAM";
    case Row::region:
      return r.name + "  (" + r.type + ")  " + range + "  " + size_text(size) +
             (r.module.empty() ? "" : "  = " + r.module);
    case Row::hole:
      break;
  }
  return "no RAM " + range;
}

const char *fill_of(Row const &r) {
  switch (r.kind) {
    case Row::free_ram: return free_fill;
    case Row::loader: return loader_fill;
    case Row::copy: return copy_fill;
    default: return colour_of(r.type, r.name);
  }
}

const char *class_of(Row const &r) {
  switch (r.kind) {
    case Row::free_ram: return "free";
    case Row::hole: return "note";
    default: return "label";
  }
}

void draw_row(std::ostringstream &o, Row const &r) {
  if (r.kind == Row::hole) {
    o << "<rect x='" << bar_x << "' y='" << r.y << "' width='" << bar_w << "' height='" << r.h
      << "' fill='white' stroke='#999' stroke-dasharray='4 3'/>\n";
  } else {
    o << "<rect x='" << bar_x << "' y='" << r.y << "' width='" << bar_w << "' height='" << r.h
      << "' fill='" << fill_of(r) << "' stroke='#333' stroke-width='0.5'"
      << (r.kind == Row::copy ? " stroke-dasharray='3 2'" : "") << "/>\n";
  }
  if (broken(r) && r.kind != Row::hole) {
    double m = r.y + r.h / 2;
    o << "<path d='M" << bar_x - 6 << " " << m + 4 << " l12 -8 M" << bar_x - 6 << " " << m + 9
      << " l12 -8 M" << bar_x + bar_w - 6 << " " << m + 4 << " l12 -8 M" << bar_x + bar_w - 6
      << " " << m + 9 << " l12 -8' stroke='#333' fill='none'/>\n";
  }
  o << "<text x='" << label_x << "' y='" << r.y + std::min(r.h, 18.0) / 2 + 4 << "' class='"
    << class_of(r) << "'>" << xml(label_of(r)) << "</text>\n";
  if (r.kind != Row::hole)
    o << "<text x='" << bar_x - 10 << "' y='" << r.y + 10 << "' class='addr'>" << std::hex
      << r.first << std::dec << "</text>\n";
}

// The y of an address on the drawn rows.
double y_of(std::vector<Row> const &rows, uint64_t a, double top) {
  for (Row const &r : rows)
    if (r.first <= a && a <= r.last)
      return r.y + r.h * (double(a - r.first) / double(r.last - r.first + 1));
  return rows.empty() ? top : rows.back().y + rows.back().h;
}

struct Mark {
  Picture_range range;
  std::string text;
};

std::vector<Mark> marks_of(Picture const &p) {
  std::vector<Mark> marks;
  for (Picture_range const &l : p.links)
    marks.push_back({l, l.name + " linked at " + range_text(l.first, l.last)});
  if (p.has_image)
    marks.push_back({{p.image_first, p.image_last, "", ""},
                     "the loader image as loaded at " + range_text(p.image_first, p.image_last) +
                         ": free for the kernel after the start"});
  std::sort(marks.begin(), marks.end(),
            [](Mark const &a, Mark const &b) { return a.range.first < b.range.first; });
  return marks;
}

// The legend's swatches in lines that fit the width; returns the y below it.
double draw_legend(std::ostringstream &o, double y, double width) {
  double x = 20;
  for (Legend_entry const &e : legend) {
    double w = 16 + text_width(e.text, label_px) + 18;
    if (x > 20 && x + w > width - 20) {
      x = 20;
      y += 18;
    }
    o << "<rect x='" << x << "' y='" << y - 10 << "' width='12' height='12' fill='" << e.fill
      << "' stroke='#333' stroke-width='0.5'" << (e.fill == copy_fill ? " stroke-dasharray='3 2'" : "")
      << "/>\n<text x='" << x + 16 << "' y='" << y << "' class='legend'>" << xml(e.text)
      << "</text>\n";
    x += w;
  }
  return y + 24;
}

uint64_t total_of(std::vector<Row> const &rows, Row::Kind kind) {
  uint64_t total = 0;
  for (Row const &r : rows)
    if (r.kind == kind) total += r.last - r.first + 1;
  return total;
}

}  // namespace

Picture picture_from_log(const std::string &log) {
  Picture p;
  std::istringstream in(log);
  std::string line;
  bool in_list = false;
  std::vector<Picture_range> current;
  bool seen = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    unsigned long long b, e, size;
    char type[16], name[256];
    if (line == "Regions of list 'regions'") {
      in_list = true;
      seen = true;
      current.clear();
      continue;
    }
    if (in_list) {
      name[0] = 0;
      int n = sscanf(line.c_str(), "  [ %llx, %llx] { %llx} %15s %255[^\n]", &b, &e, &size, type, name);
      if (n >= 4) {
        current.push_back({b, e, trimmed(type), trimmed(name)});
        continue;
      }
      in_list = false;
      p.regions = current;
    }
    if (sscanf(line.c_str(), "  RAM: %llx - %llx:", &b, &e) == 2) {
      p.ram.push_back({b, e, "Ram", "RAM"});
      continue;
    }
    if (line.rfind("  Moving up to ", 0) == 0) p.copies.clear();  // a boot's moves begin
    unsigned index;
    unsigned long long from_b, from_e;
    if (sscanf(line.c_str(), "  moving module %u { %llx-%llx } -> { %llx-%llx }", &index, &from_b,
               &from_e, &b, &e) == 5) {
      p.copies.push_back({b, e, std::to_string(index), "module " + std::to_string(index)});
      continue;
    }
    const char *image = strstr(line.c_str(), "image at 0x");
    if (line.compare(0, 4, "fw: ") == 0 && image &&
        sscanf(image, "image at 0x%llx (0x%llx bytes)", &b, &size) == 2 && size) {
      p.has_image = true;
      p.image_first = b;
      p.image_last = b + size - 1;
    }
  }
  if (in_list) p.regions = current;
  if (!seen) throw q9image::Error("the log holds no regions list (\"Regions of list 'regions'\")");
  return p;
}

void add_image_marks(Picture &p, const std::string &image_path) {
  q9image::File_source file(image_path, "image");
  q9image::Image_contents c = q9image::read_image(file);
  for (Picture_range &copy : p.copies) {
    unsigned index = unsigned(copy.type.empty() ? ~0u : std::stoul(copy.type));
    if (index >= c.modules.size()) continue;
    std::string name = c.modules[index].name.substr(0, c.modules[index].name.find(' '));
    copy.name = name.substr(name.rfind('/') + 1);
  }
  std::vector<Picture_range> &out = p.links;
  out.clear();
  for (q9image::Module_record const &m : c.modules) {
    unsigned type = unsigned(m.flags & boot_image::mod_type_mask);
    if (type < boot_image::Mod_kernel || type > boot_image::Mod_roottask || m.size < 64) continue;
    q9image::Bytes elf(m.size);
    file.read(m.data_file_offset, elf.data(), elf.size());
    if (memcmp(elf.data(), "\x7f" "ELF\x02\x01", 6) != 0) continue;
    uint64_t phoff = le_read64(&elf[32]);
    unsigned phentsize = le_read16(&elf[54]), phnum = le_read16(&elf[56]);
    uint64_t lo = ~0ull, hi = 0;
    for (unsigned i = 0; i < phnum; ++i) {
      uint64_t o = phoff + uint64_t(i) * phentsize;
      if (phentsize < 56 || o + 56 > elf.size()) break;
      if (le_read32(&elf[o]) != 1 || le_read64(&elf[o + 40]) == 0) continue;  // PT_LOAD with memory
      uint64_t paddr = le_read64(&elf[o + 24]);
      lo = std::min(lo, paddr);
      hi = std::max(hi, paddr + le_read64(&elf[o + 40]) - 1);
    }
    std::string name = m.name.substr(0, m.name.find(' '));
    name = name.substr(name.rfind('/') + 1);
    if (lo <= hi) out.push_back({lo, hi, type == boot_image::Mod_kernel ? "Kern" : type == boot_image::Mod_pager0 ? "Pager0" : "Root", name});
  }
}

std::string render_svg(Picture const &p, bool *replaced) {
  text_replaced = false;
  std::vector<Row> rows = rows_of(p);
  std::vector<Mark> marks = marks_of(p);
  // The link notes stand right of the longest label, so that none runs
  // into them.
  double labels_end = label_x + 200;
  for (Row const &r : rows) labels_end = std::max(labels_end, label_x + text_width(label_of(r), label_px));
  double link_x = labels_end + gap, width = min_width;
  for (Mark const &m : marks) width = std::max(width, link_x + 6 + text_width(m.text, note_px) + 20);
  std::ostringstream legend_part;
  double top = draw_legend(legend_part, 78, width);
  double bottom = place(rows, top);
  // Whole pixels: a renderer rounds the page size up.
  width = std::ceil(width);
  double height = std::ceil(bottom + 70);
  uint64_t free_total = total_of(rows, Row::free_ram), copies = total_of(rows, Row::copy);
  uint64_t loader = total_of(rows, Row::loader);
  std::ostringstream o;
  o << "<?xml version='1.0' encoding='UTF-8'?>\n"
    << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << height
    << "' viewBox='0 0 " << width << " " << height << "' font-family='DejaVu Sans, sans-serif'>\n"
    << "<style>text{font-size:" << label_px << "px;fill:#222}.addr{text-anchor:end;font-family:monospace;fill:#555}"
       ".free{fill:#777}.note{fill:#999;font-style:italic}.title{font-size:14px;font-weight:bold}"
       ".link{font-size:" << note_px << "px;fill:#b00}</style>\n"
    << "<rect width='100%' height='100%' fill='white'/>\n"
    << "<text x='20' y='24' class='title'>" << xml(p.title) << "</text>\n"
    << "<text x='20' y='42'>Physical memory, lowest address at the top; " << pixels_per_mib
    << " px per MiB; free stretches of " << broken_from / mib << " MiB and more broken.</text>\n"
    << "<text x='20' y='58'>Free RAM when the kernel starts: " << size_text(free_total + copies);
  if (copies) o << " (" << size_text(copies) << " of it the packed copies of the ELF files)";
  if (loader) o << "; the loader's own image, " << size_text(loader) << ", is free for it too";
  o << ".</text>\n" << legend_part.str();
  for (Row const &r : rows) draw_row(o, r);
  double last_text = 0;
  for (Mark const &m : marks) {
    double y0 = y_of(rows, m.range.first, top), y1 = std::max(y_of(rows, m.range.last, top), y0 + 4);
    double text_y = std::max(y0 + 4, last_text + note_px + 2);
    last_text = text_y;
    o << "<path d='M" << link_x - 6 << " " << y0 << " h6 V" << y1 << " h-6' stroke='#b00' fill='none'/>\n"
      << "<text x='" << link_x + 6 << "' y='" << text_y << "' class='link'>" << xml(m.text)
      << "</text>\n";
  }
  o << "<text x='20' y='" << height - 20 << "' class='note'>What the firmware has taken on a real "
       "board beyond its memory map cannot be known before the boot.</text>\n";
  if (text_replaced)
    o << "<text x='20' y='" << height - 6 << "' class='note'>" << replaced_note << "</text>\n";
  o << "</svg>\n";
  if (replaced) *replaced = text_replaced;
  return o.str();
}

}  // namespace plan
