// q9image: builds a bootable image from the loader image and a set of boot
// modules, and lists and verifies such an image. See docs/image-tool.md.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_format_lib.h"

using namespace q9image;

namespace {

const char usage[] =
    "usage: q9image build -o OUTPUT --loader LOADER.efi [options] MODULES...\n"
    "       q9image list IMAGE        (also: inspect)\n"
    "\n"
    "build options:\n"
    "  --cmdline TEXT      loader command line (default \"bootstrap -modaddr 0x01100000\")\n"
    "  --manifest FILE     modules from a manifest file, one a line\n"
    "  --kernel FILE       add the kernel module\n"
    "  --pager FILE        add the root pager module\n"
    "  --roottask FILE     add the root task module\n"
    "  --module FILE       add a plain module\n"
    "  --args TEXT         arguments of the module added last\n"
    "  --attr KEY=VALUE    attribute of the module added last (e.g. nodes=0:2-3, reloc=y)\n"
    "  --type N            type number 0 to 7 of the module added last\n"
    "  --qemu-cmd TEXT     the emulator command stored in the image (\"@IMAGE@\" becomes OUTPUT)\n"
    "  --info-url URL      information web page stored in the image\n"
    "  --date TEXT, --host TEXT, --user TEXT, --name TEXT\n"
    "                      creation details (default: SOURCE_DATE_EPOCH or now, this host, you)\n";

// The emulated ZCU102 with the project's test firmware (docs/booting-by-hand.md;
// params.bin is the firmware's parameter block, as the harness writes it).
const char default_qemu_cmd[] =
    "qemu-system-aarch64 -M xlnx-zcu102 -m 2G -display none -serial mon:stdio "
    "-kernel build/arm64/test-firmware/zcu102/fw.elf "
    "-semihosting-config enable=on,target=native "
    "-device loader,file=params.bin,addr=0xfffff000,force-raw=on "
    "-device loader,file=@IMAGE@,addr=0x8000000,force-raw=on";

[[noreturn]] void fail(const std::string &msg) {
  fprintf(stderr, "q9image: error: %s\n", msg.c_str());
  exit(1);
}

// Reads a whole file into data; returns what went wrong, or an empty text.
std::string read_file_into(const std::string &path, const std::string &what, bool is_module, Bytes *data) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "cannot read " + what + " '" + path + "': " + strerror(errno);
  if (S_ISDIR(st.st_mode)) return "cannot read " + what + " '" + path + "': " + strerror(EISDIR);
  // A record's size field has 32 bits; refuse before reading gigabytes.
  if (is_module && uint64_t(st.st_size) > 0xffffffffull)
    return what + " '" + path + "' is " + std::to_string(st.st_size) +
           " bytes, more than a record's 32-bit size field holds";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + what + " '" + path + "': " + strerror(errno);
  // One read of the size stat gave (a byte-wise copy was the slowest step of
  // a build); a file that is not a regular file is read to its end.
  data->assign(S_ISREG(st.st_mode) ? size_t(st.st_size) : 0, 0);
  in.read(reinterpret_cast<char *>(data->data()), std::streamsize(data->size()));
  data->resize(size_t(in.gcount()));
  if (in) data->insert(data->end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return "cannot read " + what + " '" + path + "': " + strerror(errno);
  return "";
}

Bytes read_file(const std::string &path, const std::string &what) {
  Bytes data;
  std::string problem = read_file_into(path, what, false, &data);
  if (!problem.empty()) fail(problem);
  return data;
}

Attribute parse_attr(const std::string &text, const std::string &where) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) fail(where + ": attribute '" + text + "' is not KEY=VALUE");
  return Attribute{text.substr(0, eq), text.substr(eq + 1)};
}

// A module as given on the command line or in a manifest; its file is read
// once the whole request is known.
struct Module_given {
  Module_input input;
  std::string path;  // where to read it from
};

// ---- manifest ----

// Splits a manifest line into words; double quotes group, backslash escapes
// inside quotes. Sets rest to the raw text behind a "--" word.
std::vector<std::string> split_line(const std::string &line, const std::string &where,
                                    std::string *rest, bool *has_rest) {
  std::vector<std::string> words;
  *has_rest = false;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    bool quoted = false;
    while (i < line.size() && (quoted || !isspace(static_cast<unsigned char>(line[i])))) {
      char c = line[i++];
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i < line.size()) {
        w += line[i++];
      } else {
        w += c;
      }
    }
    if (quoted) fail(where + ": unterminated quote");
    if (w == "--") {
      while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
      *rest = line.substr(i);
      while (!rest->empty() && isspace(static_cast<unsigned char>(rest->back()))) rest->pop_back();
      *has_rest = true;
      break;
    }
    words.push_back(w);
  }
  return words;
}

std::vector<Module_given> read_manifest(const std::string &path) {
  std::ifstream in(path);
  if (!in) fail("cannot read manifest '" + path + "': " + strerror(errno));
  std::string dir;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = path.substr(0, slash + 1);
  std::vector<Module_given> mods;
  std::string line;
  for (unsigned lineno = 1; std::getline(in, line); ++lineno) {
    std::string where = path + ":" + std::to_string(lineno);
    std::string rest;
    bool has_rest;
    std::vector<std::string> w = split_line(line, where, &rest, &has_rest);
    if (w.empty()) {
      if (has_rest) fail(where + ": arguments without a module");
      continue;
    }
    if (w.size() < 2) fail(where + ": expected TYPE FILE [KEY=VALUE...] [-- ARGUMENTS]");
    Module_given m;
    try {
      m.input.type = module_type_from_name(w[0]);
    } catch (const Error &e) {
      fail(where + ": " + e.what());
    }
    m.input.name = w[1];
    m.path = (w[1][0] == '/' ? "" : dir) + w[1];
    for (size_t i = 2; i < w.size(); ++i) m.input.attrs.push_back(parse_attr(w[i], where));
    if (has_rest) m.input.args = rest;
    mods.push_back(m);
  }
  return mods;
}

// ---- build ----

std::string format_date(time_t t, bool utc) {
  struct tm tm;
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, utc ? "%Y-%m-%d %H:%M:%S +0000" : "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

Image_identity default_identity() {
  Image_identity id;
  const char *epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch && *epoch) {
    char *end;
    errno = 0;
    long long v = strtoll(epoch, &end, 10);
    if (*end || errno || v < 0) fail("SOURCE_DATE_EPOCH '" + std::string(epoch) + "' is not a number of seconds");
    id.creation_date = format_date(time_t(v), true);
  } else {
    id.creation_date = format_date(time(nullptr), false);
  }
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0) id.creation_host = host;
  if (const passwd *pw = getpwuid(geteuid())) {
    id.creation_user = pw->pw_name;
    std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    id.creation_name = gecos.substr(0, gecos.find(','));
  } else if (const char *u = getenv("USER")) {
    id.creation_user = u;
  }
  if (id.creation_name.empty()) id.creation_name = id.creation_user;
  return id;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Writes the file under a temporary name, renamed when complete: a failed
// build leaves nothing behind. emit writes the content and returns what went
// wrong, or an empty text.
template <class Emit> void write_file_atomically(const std::string &path, Emit emit) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) fail("cannot write '" + path + "': " + strerror(errno));
  std::string problem = emit(f);
  if (problem.empty() && ferror(f)) problem = "cannot write '" + path + "': " + strerror(errno);
  if (fclose(f) != 0 && problem.empty()) problem = "cannot write '" + path + "': " + strerror(errno);
  if (problem.empty() && rename(tmp.c_str(), path.c_str()) != 0)
    problem = "cannot write '" + path + "': " + strerror(errno);
  if (!problem.empty()) {
    unlink(tmp.c_str());
    fail(problem);
  }
}

int build(int argc, char **argv) {
  std::string output, loader, qemu_cmd = default_qemu_cmd;
  Build_request req;
  Image_identity id = default_identity();
  std::vector<Module_given> mods;

  auto value = [&](int &i) -> std::string {
    if (i + 1 >= argc) fail(std::string("option ") + argv[i] + " needs a value");
    return argv[++i];
  };
  auto last = [&](const char *opt) -> Module_given & {
    if (mods.empty()) fail(std::string(opt) + " must follow a module");
    return mods.back();
  };
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" || a == "--output") output = value(i);
    else if (a == "--loader") loader = value(i);
    else if (a == "--cmdline") req.loader_cmdline = value(i);
    else if (a == "--qemu-cmd") qemu_cmd = value(i);
    else if (a == "--info-url") id.info_url = value(i);
    else if (a == "--date") id.creation_date = value(i);
    else if (a == "--host") id.creation_host = value(i);
    else if (a == "--user") id.creation_user = value(i);
    else if (a == "--name") id.creation_name = value(i);
    else if (a == "--manifest") {
      std::vector<Module_given> m = read_manifest(value(i));
      mods.insert(mods.end(), m.begin(), m.end());
    } else if (a == "--kernel" || a == "--pager" || a == "--roottask" || a == "--module") {
      Module_given m;
      m.input.type = module_type_from_name(a.substr(2));
      m.path = m.input.name = value(i);
      mods.push_back(m);
    } else if (a == "--args") {
      Module_given &m = last("--args");
      m.input.args = value(i);
    } else if (a == "--attr") {
      Module_given &m = last("--attr");
      m.input.attrs.push_back(parse_attr(value(i), "--attr"));
    } else if (a == "--type") {
      Module_given &m = last("--type");
      try {
        m.input.type = module_type_from_name(value(i));
      } catch (const Error &e) {
        fail(e.what());
      }
    } else {
      fail("unknown build option '" + a + "'\n" + usage);
    }
  }
  if (output.empty()) fail("no output file (-o)");
  if (loader.empty()) fail("no loader image (--loader)");

  req.loader = read_file(loader, "loader image");
  req.loader_name = loader;
  // The module files are read side by side (moving their bytes is most of a
  // build); the first failure in command-line order is reported.
  std::vector<std::string> problems(mods.size());
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i; (i = next++) < mods.size();)
      problems[i] = read_file_into(mods[i].path, "module file", true, &mods[i].input.data);
  };
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), mods.size());
  std::vector<std::thread> readers;
  for (size_t t = 1; t < threads; ++t) readers.emplace_back(reader);
  reader();
  for (std::thread &t : readers) t.join();
  for (const std::string &problem : problems)
    if (!problem.empty()) fail(problem);
  for (Module_given &m : mods) req.modules.push_back(std::move(m.input));
  id.qemu_cmd = replace_all(qemu_cmd, "@IMAGE@", output);
  req.image_attrs = image_attributes(id);

  std::vector<std::string> warnings;
  write_file_atomically(output, [&](FILE *f) -> std::string {
    try {
      warnings = write_image(req, f);
      return "";
    } catch (const Error &e) {
      if (ferror(f)) return "cannot write '" + output + "': " + strerror(errno);
      return e.what();
    }
  });
  for (const std::string &w : warnings) fprintf(stderr, "q9image: warning: %s\n", w.c_str());
  return 0;
}

// ---- list ----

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

int list(const std::string &path) {
  Bytes file = read_file(path, "image");
  Image_contents c;
  try {
    c = read_image(file);
  } catch (const Error &e) {
    fail(path + ": " + e.what());
  }
  printf("image: %s (%zu bytes)\n", path.c_str(), file.size());
  printf("image end 0x%llx, boot data at 0x%llx, module information at 0x%llx\n",
         static_cast<unsigned long long>(c.image_end), static_cast<unsigned long long>(c.appended_start),
         static_cast<unsigned long long>(c.modinfo_offset));
  printf("image attributes:\n");
  for (const Attribute &a : c.image_attrs) printf("  %s = %s\n", a.key.c_str(), printable(a.value).c_str());
  printf("loader command line: %s\n", printable(c.loader_cmdline).c_str());
  printf("modules: %zu\n", c.modules.size());
  for (const Module_record &m : c.modules) {
    printf("  [%u] %-8s size %u at 0x%llx (file offset 0x%zx) md5 %s\n", m.index,
           module_type_name(unsigned(m.flags)), m.size, static_cast<unsigned long long>(m.data_rva),
           m.data_file_offset, m.md5.c_str());
    printf("      name: %s\n", printable(m.name).c_str());
    printf("      command line: %s\n", printable(m.cmdline).c_str());
    for (const Attribute &a : m.attrs)
      printf("      attribute %s = %s\n", a.key.c_str(), printable(a.value).c_str());
  }
  printf("all offsets and MD5 digests verified\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(usage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  try {
    if (cmd == "build") return build(argc - 2, argv + 2);
    if ((cmd == "list" || cmd == "inspect") && argc == 3) return list(argv[2]);
  } catch (const Error &e) {
    fail(e.what());
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    fputs(usage, stdout);
    return 0;
  }
  fputs(usage, stderr);
  return 2;
}
