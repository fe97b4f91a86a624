// q9image list and q9image extract: the image read and verified first,
// then shown as text or JSON, or its modules written out byte for byte.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "image_reader.h"
#include "tool_support.h"

namespace q9image {

namespace {

const char list_help[] =
    "usage: q9image list [--json] IMAGE   (also: inspect)\n"
    "\n"
    "Verifies every offset and MD5 digest of a boot image and lists its\n"
    "attributes and modules; --json gives the same fields as a JSON object\n"
    "(see docs/image-tool.md).\n";

const char extract_help[] =
    "usage: q9image extract IMAGE --index N -o FILE\n"
    "       q9image extract IMAGE --all -d DIR\n"
    "\n"
    "Writes module N's data, or every module's data under its name inside\n"
    "DIR, byte for byte, after verifying the image.\n";


struct Opened_image {
  File_source file;
  Image_contents contents;
  explicit Opened_image(const std::string &path) : file(path, "image") {
    try {
      contents = read_image(file);
    } catch (const Error &e) {
      throw Error(escaped(path) + ": " + e.what());
    }
  }
};

// Bytes beyond printable ASCII as \xNN: a listing is one line per field.
std::string printable(const std::string &s) {
  std::string out;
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
  printf("all offsets and MD5 digests verified\n");
}

bool valid_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
    if (n == 99 || i + n >= s.size() + (n ? 0 : 1)) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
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
  printf("%s],\n", c.modules.empty() ? "" : "\n  ");
  printf("  \"verified\": true\n");
  printf("}\n");
}

void copy_module(const File_source &from, const Module_record &m, Byte_sink &to) {
  Bytes buffer(std::min<size_t>(stream_buffer_size, m.size));
  for (uint64_t done = 0; done < m.size;) {
    size_t n = size_t(std::min<uint64_t>(buffer.size(), m.size - done));
    from.read(m.data_file_offset + done, buffer.data(), n);
    to.write(done, buffer.data(), n);
    done += n;
  }
  to.finish(m.size);
}

// A module name as a path inside the extraction folder: its parts without
// empty and "." ones, or an empty text and why it cannot be one.
std::string folder_path(const std::string &name, std::string *problem) {
  if (!name.empty() && name[0] == '/') {
    *problem = "it is an absolute path";
    return "";
  }
  std::string path;
  size_t from = 0;
  for (bool last = false; !last; ) {
    size_t slash = name.find('/', from);
    last = slash == std::string::npos;
    std::string part = name.substr(from, last ? std::string::npos : slash - from);
    from = slash + 1;
    if (part == "..") {
      *problem = "it contains \"..\"";
      return "";
    }
    if (part.empty() || part == ".") continue;
    path += (path.empty() ? "" : "/") + part;
  }
  if (path.empty() || name.back() == '/') *problem = "it names a folder";
  return problem->empty() ? path : "";
}

// Creates the folders of path below dir that do not exist; records them.
void make_parents(const std::string &dir, const std::string &name, std::vector<std::string> &made) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    std::string sub = dir + "/" + name.substr(0, slash);
    if (mkdir(sub.c_str(), 0777) == 0) {
      made.push_back(sub);
    } else if (errno != EEXIST) {
      throw Error(escaped(sub) + ": cannot create the folder: " + strerror(errno));
    }
  }
}

[[noreturn]] void bad_extract(const std::string &message) { usage_error(message, "q9image extract --help"); }

int extract_all(const Opened_image &img, const std::string &dir) {
  const Image_contents &c = img.contents;
  std::set<std::string> names;
  std::vector<std::string> paths;
  for (const Module_record &m : c.modules) {
    std::string problem;
    paths.push_back(folder_path(m.name, &problem));
    if (!problem.empty())
      throw Error("record " + std::to_string(m.index) + ": the name '" + escaped(m.name) +
                  "' would leave the folder " + escaped(dir) + ": " + problem);
    if (!names.insert(paths.back()).second)
      throw Error("record " + std::to_string(m.index) + ": a second module named '" + escaped(m.name) + "'");
  }
  Input_files inputs;
  inputs.add(img.file);
  std::vector<std::string> made, written;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0777) != 0) throw Error(escaped(dir) + ": cannot create the folder: " + strerror(errno));
    made.push_back(dir);
  } else if (!S_ISDIR(st.st_mode)) {
    throw Error(escaped(dir) + ": not a folder");
  }
  try {
    for (size_t i = 0; i < c.modules.size(); ++i) {
      std::string path = dir + "/" + paths[i];
      make_parents(dir, paths[i], made);
      inputs.check_output(path);
      write_file_atomically(path, [&](Byte_sink &sink) { copy_module(img.file, c.modules[i], sink); });
      written.push_back(path);
    }
  } catch (...) {
    for (const std::string &p : written) unlink(p.c_str());
    for (auto d = made.rbegin(); d != made.rend(); ++d) rmdir(d->c_str());
    throw;
  }
  return 0;
}

}  // namespace

int list_command(int argc, char **argv) {
  bool as_json = false;
  std::string path;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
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
  if (path.empty()) usage_error("no image to list", "q9image list --help");
  Opened_image img(path);
  if (as_json)
    print_json(path, img.file.size(), img.contents);
  else
    print_text(path, img.file.size(), img.contents);
  if (fflush(stdout) != 0 || ferror(stdout)) throw Error(std::string("cannot write the listing: ") + strerror(errno));
  return 0;
}

int extract_command(int argc, char **argv) {
  std::string image, output, dir;
  long index = -1;
  bool all = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) bad_extract("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      fputs(extract_help, stdout);
      return 0;
    }
    if (a == "--index") {
      std::string v = value();
      char *end;
      errno = 0;
      index = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || index < 0) bad_extract("--index '" + v + "' is not a module number");
    } else if (a == "-o" || a == "--output") {
      output = value();
    } else if (a == "-d" || a == "--directory") {
      dir = value();
    } else if (a == "--all") {
      all = true;
    } else if (!a.empty() && a[0] == '-') {
      bad_extract("unknown extract option '" + a + "'");
    } else if (image.empty()) {
      image = a;
    } else {
      bad_extract("extract takes one image");
    }
  }
  if (image.empty()) bad_extract("no image to extract from");
  if (all == (index >= 0)) bad_extract("give either --index N with -o FILE or --all with -d DIR");
  if (index >= 0 && (output.empty() || !dir.empty())) bad_extract("--index N needs -o FILE");
  if (all && (dir.empty() || !output.empty())) bad_extract("--all needs -d DIR");

  Opened_image img(image);
  if (all) return extract_all(img, dir);
  const std::vector<Module_record> &mods = img.contents.modules;
  if (size_t(index) >= mods.size())
    throw Error(escaped(image) + ": no module " + std::to_string(index) + " (the image has " +
                std::to_string(mods.size()) + ")");
  Input_files inputs;
  inputs.add(img.file);
  inputs.check_output(output);
  write_file_atomically(output, [&](Byte_sink &sink) { copy_module(img.file, mods[size_t(index)], sink); });
  return 0;
}

}  // namespace q9image
