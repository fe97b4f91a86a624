// q9image list: the image read and verified first, then shown as text or
// JSON.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "image_reader.h"
#include "include/boot_image_format.h"
#include "measured_boot.h"
#include "tool_support.h"

namespace q9image {

namespace {

// Lists a boot image as text or JSON. list_command parses the arguments and opens the image before
// it prints any of the listing, so an exception while opening leaves no partial output; it then
// hands the contents to print_text or print_json. Both printers take their TPM events from
// measured_events, which keeps the two listings in the same order. Names, command lines and
// attributes pass through printable or json, which escape the bytes that would break the
// respective format.
const char list_help[] =
    "usage: q9image list [--json] IMAGE   (also: inspect)\n"
    "\n"
    "Verifies every offset and MD5 digest of a boot image and lists its\n"
    "attributes and modules; --json gives the same fields as a JSON object\n"
    "(see docs/image-tool.md).\n";

// Bytes beyond printable ASCII as \xNN: a listing is one line per field.
std::string printable(const std::string &s) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xe9 prints as \xe9 and is not
  // sign-extended to a longer number. A newline becomes \x0a, which keeps a field on its line.
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += char(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

struct Measured_event {
  unsigned pcr;
  std::string description;
};

// What a boot with a TPM measures (measured_boot.h): the loader's options,
// then per module its bytes and its command line, the modules in the order
// of the module information block (kernel, root pagers and root tasks in
// record order, then the rest).
std::vector<Measured_event> measured_events(const Image_contents &c) {
  // The loader's options come first and are present even without modules, so the list is never
  // empty; n modules give 1 + 2n events.
  std::vector<Measured_event> out = {{measure::pcr_command_lines, "loader options"}};
  char text[measure::description_room];
  // Two passes over the records keep the record order within each group. Records in the order
  // other, kernel, root task come out as kernel, root task, other, which with the loader options
  // makes seven events.
  for (bool first_group : {true, false})
    for (const Module_record &m : c.modules) {
      unsigned type = unsigned(m.flags & boot_image::mod_type_mask);
      bool first = type == boot_image::Mod_kernel || type == boot_image::Mod_pager0 ||
                   type == boot_image::Mod_roottask;
      if (first != first_group) continue;
      // The last argument selects the event: false describes the module's bytes, true its command
      // line. The text buffer can be reused because each push_back copies it into a std::string.
      describe_event(text, type, m.cmdline.c_str(), false);
      out.push_back({measure::pcr_images, text});
      describe_event(text, type, m.cmdline.c_str(), true);
      out.push_back({measure::pcr_command_lines, text});
    }
  return out;
}

// The casts to unsigned long long match %llx and %llu whatever type uint64_t is on the host.
// Offsets are shown in hexadecimal here, while print_json writes the same values in decimal.
void print_text(const std::string &path, uint64_t size, const Image_contents &c) {
  printf("image: %s (%llu bytes)\n", printable(path).c_str(), static_cast<unsigned long long>(size));
  printf("image end 0x%llx, boot data at 0x%llx, module information at 0x%llx\n",
         static_cast<unsigned long long>(c.image_end), static_cast<unsigned long long>(c.appended_start),
         static_cast<unsigned long long>(c.modinfo_offset));
  printf("image attributes:\n");
  for (const Attribute &a : c.image_attrs) printf("  %s = %s\n", printable(a.key).c_str(), printable(a.value).c_str());
  printf("loader command line: %s\n", printable(c.loader_cmdline).c_str());
  printf("modules: %zu\n", c.modules.size());
  for (const Module_record &m : c.modules) {
    printf("  [%u] %-8s size %u at 0x%llx (file offset 0x%llx) md5 %s\n", m.index, module_type_name(unsigned(m.flags)),
           m.size, static_cast<unsigned long long>(m.data_rva), static_cast<unsigned long long>(m.data_file_offset),
           m.md5.c_str());
    printf("      name: %s\n", printable(m.name).c_str());
    printf("      command line: %s\n", printable(m.cmdline).c_str());
    for (const Attribute &a : m.attrs)
      printf("      attribute %s = %s\n", printable(a.key).c_str(), printable(a.value).c_str());
  }
  std::vector<Measured_event> events = measured_events(c);
  printf("measured with a TPM (unless -nomeasure; bootstrap.efi only with -measure): %zu events\n",
         events.size());
  for (const Measured_event &e : events) printf("  PCR %u: %s\n", e.pcr, printable(e.description).c_str());
  // Printed without a condition: it relies on list_command having constructed the Opened_image
  // first, so a failure thrown there never gets this far. The "verified" field in print_json rests
  // on the same order.
  printf("all offsets and MD5 digests verified\n");
}

bool valid_utf8(const std::string &s) {
  // utf8_sequence gives the length of the sequence at i, or 0 when there is none; returning on 0
  // also keeps the loop from standing still. An empty string counts as valid.
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = utf8_sequence(s, i)) == 0) return false;
  return true;
}

// A JSON string; bytes of a text that is not UTF-8 become U+0080 to U+00FF.
std::string json(const std::string &s) {
  const bool utf8 = valid_utf8(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 32 || c == 127 || (c >= 128 && !utf8)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The indent is that of the line holding the key: the closing bracket is put at it and the entries
// two spaces deeper. The caller prints the key and the comma after the array.
std::string json_attrs(const std::vector<Attribute> &attrs, const char *indent) {
  if (attrs.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < attrs.size(); ++i)
    out += std::string(indent) + "  {\"key\": " + json(attrs[i].key) + ", \"value\": " + json(attrs[i].value) + "}" +
           (i + 1 < attrs.size() ? ",\n" : "\n");
  return out + indent + "]";
}

void print_json(const std::string &path, uint64_t size, const Image_contents &c) {
  printf("{\n");
  printf("  \"image\": %s,\n", json(path).c_str());
  printf("  \"file_size\": %llu,\n", static_cast<unsigned long long>(size));
  printf("  \"image_end\": %llu,\n", static_cast<unsigned long long>(c.image_end));
  printf("  \"boot_data\": %llu,\n", static_cast<unsigned long long>(c.appended_start));
  printf("  \"module_information\": %llu,\n", static_cast<unsigned long long>(c.modinfo_offset));
  printf("  \"image_attributes\": %s,\n", json_attrs(c.image_attrs, "  ").c_str());
  printf("  \"loader_cmdline\": %s,\n", json(c.loader_cmdline).c_str());
  printf("  \"modules\": [");
  for (size_t i = 0; i < c.modules.size(); ++i) {
    const Module_record &m = c.modules[i];
    // The comma goes before each module but the first, so none trails after the last one.
    printf("%s\n    {\n", i ? "," : "");
    printf("      \"index\": %u,\n", m.index);
    printf("      \"type\": %s,\n", json(module_type_name(unsigned(m.flags))).c_str());
    printf("      \"size\": %u,\n", m.size);
    printf("      \"address\": %llu,\n", static_cast<unsigned long long>(m.data_rva));
    printf("      \"file_offset\": %llu,\n", static_cast<unsigned long long>(m.data_file_offset));
    printf("      \"md5\": %s,\n", json(m.md5).c_str());
    printf("      \"name\": %s,\n", json(m.name).c_str());
    printf("      \"cmdline\": %s,\n", json(m.cmdline).c_str());
    printf("      \"attributes\": %s\n", json_attrs(m.attrs, "      ").c_str());
    printf("    }");
  }
  // Without modules the bracket closes on the same line and gives "[]"; otherwise it goes on a
  // line of its own.
  printf("%s],\n", c.modules.empty() ? "" : "\n  ");
  printf("  \"measured_events\": [");
  // No empty case is needed here, since measured_events puts the loader options in every list.
  std::vector<Measured_event> events = measured_events(c);
  for (size_t i = 0; i < events.size(); ++i)
    printf("%s\n    {\"pcr\": %u, \"description\": %s}", i ? "," : "", events[i].pcr,
           json(events[i].description).c_str());
  printf("\n  ],\n");
  printf("  \"verified\": true\n");
  printf("}\n");
}

}  // namespace

int list_command(int argc, char **argv) {
  bool as_json = false;
  std::string path;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Help returns at once, before any image is opened and before later arguments are looked at.
    if (a == "-h" || a == "--help") {
      fputs(list_help, stdout);
      return 0;
    }
    if (a == "--json") {
      as_json = true;
    } else if (!a.empty() && a[0] == '-') {
      usage_error("unknown list option '" + a + "'", "q9image list --help");
    } else if (path.empty()) {
      path = a;
    } else {
      usage_error("list takes one image", "q9image list --help");
    }
  }
  // An empty argument leaves path empty too, so it ends up here as well.
  if (path.empty()) usage_error("no image to list", "q9image list --help");
  Opened_image img(path);
  if (as_json)
    print_json(path, img.file.size(), img.contents);
  else
    print_text(path, img.file.size(), img.contents);
  // Output is buffered, so a write error such as a full disk may show only at the flush; ferror
  // also catches one from an earlier printf.
  if (fflush(stdout) != 0 || ferror(stdout)) throw Error(std::string("cannot write the listing: ") + strerror(errno));
  return 0;
}

}  // namespace q9image
