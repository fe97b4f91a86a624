// The memory picture: RAM from top to bottom of the page, every region of
// the regions list a box coloured by its type and labelled with its name
// and range, long free stretches and holes between RAM ranges broken.
#include "plan_picture.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "common.h"
#include "image_reader.h"
#include "include/boot_image_format.h"
#include "include/le_bytes.h"

namespace plan {

namespace {

// Turns a boot log into an SVG drawing of physical memory. picture_from_log reads the RAM lines,
// the last regions list and the loader image's place; link_addresses separately reads the ranges
// that the ELF modules of an image file are linked at. render_svg then has rows_of cut the address
// space into region, free and hole rows, place give them their heights, and draw_row emit them.
// The order matters: y_of can find an address for the brackets on the right only once place has
// set the rows' positions.
constexpr double box_min = 18;        // px: the least height of a drawn range
constexpr double broken_height = 26;  // px: a free stretch or hole too long to draw
constexpr double pixels_per_mib = 6;  // the scale of everything not broken
constexpr uint64_t mib = 1ull << 20;
constexpr uint64_t broken_from = 48 * mib;  // longer stretches are broken
constexpr double bar_x = 190, bar_w = 150, label_x = 360, width = 1120, top = 60;
constexpr double link_x = 760;

// One horizontal band of the bar. Both bounds are inclusive, so a size is last - first + 1; y and
// h stay 0 until place sets them.
struct Row {
  uint64_t first, last;
  enum Kind { region, free_ram, hole } kind;
  std::string type, name;
  double y = 0, h = 0;
};

const char *colour_of(std::string const &type) {
  if (type == "Kern") return "#e4572e";
  if (type == "Pager0") return "#f3a712";
  if (type == "Root") return "#29335c";
  if (type == "Boot") return "#669bbc";
  if (type == "Arch") return "#8d99ae";
  if (type == "Info") return "#a8c686";
  return "#b0b0b0";
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Escapes text from the log or the image for use in the SVG. Control characters become '?', since
// XML 1.0 forbids most of them even when escaped, and one such byte would make the whole picture
// unreadable to a parser.
std::string xml(std::string const &s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (static_cast<unsigned char>(c) < 0x20) out += '?';
    else out += c;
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

// Free RAM cut at an address, so that the loader image's ends are drawn
// where they lie.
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

// Regions, the free RAM between them and the holes between RAM ranges, in
// address order.
std::vector<Row> rows_of(Picture const &p) {
  // With RAM 0-0xffff and 0x20000-0x2ffff and one region 0x24000-0x24fff, the rows are free
  // 0-0xffff, hole 0x10000-0x1ffff, free 0x20000-0x23fff, the region, and free 0x25000-0x2ffff.
  std::vector<Row> rows;
  // The loader image is not in the list the loader prints (what is left of
  // it is free for the kernel): it is drawn beside the bar, with the links.
  std::vector<Picture_range> used = p.regions;
  std::sort(used.begin(), used.end(),
            [](Picture_range const &a, Picture_range const &b) { return a.first < b.first; });
  std::vector<Picture_range> ram = p.ram;
  std::sort(ram.begin(), ram.end(),
            [](Picture_range const &a, Picture_range const &b) { return a.first < b.first; });
  // The lowest address not yet covered by a row. It starts at the first RAM range, or at the first
  // region when the log gave no RAM lines.
  uint64_t at = ram.empty() ? (used.empty() ? 0 : used.front().first) : ram.front().first;
  auto free_up_to = [&](uint64_t end) {  // [at, end) without regions
    for (Picture_range const &r : ram) {
      uint64_t b = std::max(at, r.first), e = std::min(end - 1, r.last);
      // An end of 0 means that the address after the last byte wrapped round; end - 1 would then
      // be the highest address and no real limit.
      if (b > e || end == 0) continue;
      if (b > at) rows.push_back({at, b - 1, Row::hole, "", ""});
      rows.push_back({b, e, Row::free_ram, "", ""});
      at = e + 1;
    }
    // What is left lies behind the last RAM range that reaches below end, as before a region
    // outside RAM. Without RAM lines nothing is known about the gap, so no hole is drawn.
    if (at < end && !ram.empty() && at > ram.front().first) rows.push_back({at, end - 1, Row::hole, "", ""});
    if (at < end) at = end;
  };
  for (Picture_range const &u : used) {
    if (u.first > at) free_up_to(u.first);
    rows.push_back({u.first, u.last, Row::region, u.type, u.name});
    // Moves forward only: a region nested in an earlier one must not pull the position back, or
    // the rest of the outer region would be drawn again as free.
    if (u.last + 1 > at) at = u.last + 1;
  }
  if (!ram.empty() && at <= ram.back().last) free_up_to(ram.back().last + 1);
  if (p.has_image) {
    // The cuts come after all rows exist and change no totals. The second is at image_last + 1
    // because a cut address begins the new row.
    split_free_rows(rows, p.image_first);
    split_free_rows(rows, p.image_last + 1);
  }
  return rows;
}

void place(std::vector<Row> &rows) {
  double y = top;
  for (Row &r : rows) {
    uint64_t size = r.last - r.first + 1;
    // Regions are drawn to scale however long they are. A free stretch of 10 MiB is 60 px high,
    // one of 48 MiB shrinks to 26 px, and anything under 3 MiB is raised to 18 px.
    bool broken = r.kind != Row::region && size >= broken_from;
    r.h = broken ? broken_height : std::max(box_min, double(size) / mib * pixels_per_mib);
    r.y = y;
    y += r.h;
  }
}

void draw_row(std::ostringstream &o, Row const &r) {
  uint64_t size = r.last - r.first + 1;
  if (r.kind == Row::hole) {
    o << "<rect x='" << bar_x << "' y='" << r.y << "' width='" << bar_w << "' height='" << r.h
      << "' fill='white' stroke='#999' stroke-dasharray='4 3'/>\n";
    o << "<text x='" << label_x << "' y='" << r.y + r.h / 2 + 4 << "' class='note'>no RAM "
      << range_text(r.first, r.last) << "</text>\n";
    return;
  }
  bool broken = r.kind == Row::free_ram && size >= broken_from;
  const char *fill = r.kind == Row::free_ram ? "#f4f4f4" : colour_of(r.type);
  o << "<rect x='" << bar_x << "' y='" << r.y << "' width='" << bar_w << "' height='" << r.h
    << "' fill='" << fill << "' stroke='#333' stroke-width='0.5'/>\n";
  if (broken) {
    double m = r.y + r.h / 2;
    o << "<path d='M" << bar_x - 6 << " " << m + 4 << " l12 -8 M" << bar_x - 6 << " " << m + 9
      << " l12 -8 M" << bar_x + bar_w - 6 << " " << m + 4 << " l12 -8 M" << bar_x + bar_w - 6
      << " " << m + 9 << " l12 -8' stroke='#333' fill='none'/>\n";
  }
  std::string label = r.kind == Row::free_ram ? "free " + size_text(size) + (broken ? " (not to scale)" : "")
                                              : r.name + "  (" + r.type + ")";
  // The text is centred in the top 18 px of the box, so that in a tall box the label stays beside
  // the start address.
  o << "<text x='" << label_x << "' y='" << r.y + std::min(r.h, 18.0) / 2 + 4 << "' class='"
    << (r.kind == Row::free_ram ? "free" : "label") << "'>" << xml(label) << "  "
    << range_text(r.first, r.last) << (r.kind == Row::free_ram ? "" : "  " + size_text(size))
    << "</text>\n";
  // std::hex stays set on the stream, hence the std::dec right after the address.
  o << "<text x='" << bar_x - 10 << "' y='" << r.y + 10 << "' class='addr'>" << std::hex
    << r.first << std::dec << "</text>\n";
}

// The y of an address on the drawn rows.
double y_of(std::vector<Row> const &rows, uint64_t a) {
  // Interpolates linearly within the row, also in broken ones: the middle of a 1 GiB free stretch
  // lies 13 px below its top.
  for (Row const &r : rows)
    if (r.first <= a && a <= r.last)
      return r.y + r.h * (double(a - r.first) / double(r.last - r.first + 1));
  // An address that no row covers is put at the bottom of the bar.
  return rows.empty() ? top : rows.back().y + rows.back().h;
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
    // Tested before the list lines, so that a new title always starts an empty list; a later list
    // thereby replaces an earlier one.
    if (line == "Regions of list 'regions'") {
      in_list = true;
      seen = true;
      current.clear();
      continue;
    }
    if (in_list) {
      name[0] = 0;
      int n = sscanf(line.c_str(), "  [ %llx, %llx] { %llx} %15s %255[^\n]", &b, &e, &size, type, name);
      // Four fields are enough, since a region may have no name; name was emptied above so that it
      // does not keep the previous line's text.
      if (n >= 4) {
        current.push_back({b, e, trimmed(type), trimmed(name)});
        continue;
      }
      // The first line that does not fit ends the list. It is not dropped but goes on to the tests
      // below, as it may itself be a RAM or image line.
      in_list = false;
      p.regions = current;
    }
    if (sscanf(line.c_str(), "  RAM: %llx - %llx:", &b, &e) == 2) {
      p.ram.push_back({b, e, "Ram", "RAM"});
      continue;
    }
    const char *image = strstr(line.c_str(), "image at 0x");
    // A size of 0 is refused because image_last would then come out below image_first.
    if (line.compare(0, 4, "fw: ") == 0 && image &&
        sscanf(image, "image at 0x%llx (0x%llx bytes)", &b, &size) == 2 && size) {
      p.has_image = true;
      p.image_first = b;
      p.image_last = b + size - 1;
    }
  }
  // The log may end inside the list, with no further line to close it.
  if (in_list) p.regions = current;
  if (!seen) throw q9image::Error("the log holds no regions list (\"Regions of list 'regions'\")");
  return p;
}

std::vector<Picture_range> link_addresses(const std::string &image_path) {
  q9image::File_source file(image_path, "image");
  q9image::Image_contents c = q9image::read_image(file);
  std::vector<Picture_range> out;
  for (q9image::Module_record const &m : c.modules) {
    unsigned type = unsigned(m.flags & boot_image::mod_type_mask);
    // The range test relies on kernel, root pager and root task having neighbouring type values.
    // 64 bytes is the size of an ELF64 header, which the fixed offsets below read from.
    if (type < boot_image::Mod_kernel || type > boot_image::Mod_roottask || m.size < 64) continue;
    q9image::Bytes elf(m.size);
    file.read(m.data_file_offset, elf.data(), elf.size());
    // Accepts 64-bit little-endian ELF files. The literal is split because the E would otherwise
    // be taken as another hex digit of \x7f.
    if (memcmp(elf.data(), "\x7f" "ELF\x02\x01", 6) != 0) continue;
    uint64_t phoff = le_read64(&elf[32]);
    unsigned phentsize = le_read16(&elf[54]), phnum = le_read16(&elf[56]);
    // Starts as an empty range (lo above hi), so a module without loadable segments fails the test
    // below and is left out. Segments 0x1000-0x17ff and 0x4000-0x40ff merge to 0x1000-0x40ff, gap
    // included.
    uint64_t lo = ~0ull, hi = 0;
    for (unsigned i = 0; i < phnum; ++i) {
      uint64_t o = phoff + uint64_t(i) * phentsize;
      if (phentsize < 56 || o + 56 > elf.size()) break;
      if (le_read32(&elf[o]) != 1 || le_read64(&elf[o + 40]) == 0) continue;  // PT_LOAD with memory
      uint64_t paddr = le_read64(&elf[o + 24]);
      lo = std::min(lo, paddr);
      hi = std::max(hi, paddr + le_read64(&elf[o + 40]) - 1);
    }
    // The arguments are cut off before the directory, since they may hold slashes too: "dir/kern
    // -opt=/a" gives "kern". Without a slash, rfind returns npos, and npos + 1 is 0, which keeps
    // the whole name.
    std::string name = m.name.substr(0, m.name.find(' '));
    name = name.substr(name.rfind('/') + 1);
    if (lo <= hi) out.push_back({lo, hi, type == boot_image::Mod_kernel ? "Kern" : type == boot_image::Mod_pager0 ? "Pager0" : "Root", name});
  }
  return out;
}

std::string render_svg(Picture const &p) {
  std::vector<Row> rows = rows_of(p);
  place(rows);
  // The 70 px below the last row hold the closing note.
  double height = (rows.empty() ? top : rows.back().y + rows.back().h) + 70;
  uint64_t free_total = 0;
  for (Row const &r : rows)
    if (r.kind == Row::free_ram) free_total += r.last - r.first + 1;
  std::ostringstream o;
  o << "<?xml version='1.0' encoding='UTF-8'?>\n"
    << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << height
    << "' viewBox='0 0 " << width << " " << height << "' font-family='DejaVu Sans, sans-serif'>\n"
    << "<style>text{font-size:11px;fill:#222}.addr{text-anchor:end;font-family:monospace;fill:#555}"
       ".free{fill:#777}.note{fill:#999;font-style:italic}.title{font-size:14px;font-weight:bold}"
       ".link{font-size:10px;fill:#b00}</style>\n"
    << "<rect width='100%' height='100%' fill='white'/>\n"
    << "<text x='20' y='24' class='title'>" << xml(p.title) << "</text>\n"
    << "<text x='20' y='42'>Physical memory, lowest address at the top; " << pixels_per_mib
    << " px per MiB; free stretches of " << broken_from / mib << " MiB and more broken. Free: "
    << size_text(free_total) << "</text>\n";
  for (Row const &r : rows) draw_row(o, r);
  std::vector<Picture_range> marks = p.links;
  // The type "Boot" selects the words "as loaded at" below; link_addresses never gives that type
  // to a module.
  if (p.has_image) marks.push_back({p.image_first, p.image_last, "Boot", "the loader image"});
  for (Picture_range const &l : marks) {
    // At least 4 px high, so that the bracket of a small range stays visible, above all in a
    // broken stretch.
    double y0 = y_of(rows, l.first), y1 = std::max(y_of(rows, l.last), y0 + 4);
    o << "<path d='M" << link_x - 6 << " " << y0 << " h6 V" << y1 << " h-6' stroke='#b00' fill='none'/>\n"
      << "<text x='" << link_x + 6 << "' y='" << y0 + 4 << "' class='link'>" << xml(l.name)
      << (l.type == "Boot" ? " as loaded at " : " linked at ") << range_text(l.first, l.last)
      << "</text>\n";
  }
  o << "<text x='20' y='" << height - 20 << "' class='note'>What the firmware has taken on a real "
       "board beyond its memory map cannot be known before the boot.</text>\n</svg>\n";
  return o.str();
}

}  // namespace plan
