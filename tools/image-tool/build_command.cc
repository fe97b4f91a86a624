// q9image build: the options, the manifest, the image's identity, and the
// order of a build: read the request, refuse what the loader would refuse,
// then write the image in one piece under its name.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "image_writer.h"
#include "payload_checks.h"
#include "pe_file.h"
#include "tool_support.h"

namespace q9image {

namespace {

const char build_help[] =
    "usage: q9image build -o OUTPUT --loader LOADER.efi [options] MODULES...\n"
    "\n"
    "Builds a boot image: the loader image with the modules appended.\n"
    "\n"
    "  -o, --output FILE   the image to write\n"
    "  --loader FILE       the unfilled loader image (bootstrap.efi)\n"
    "  --cmdline TEXT      loader command line (default \"bootstrap -modaddr 0x01100000\")\n"
    "  --manifest FILE     modules from a manifest file, one a line\n"
    "  --kernel FILE       add the kernel module\n"
    "  --pager FILE        add the root pager module\n"
    "  --roottask FILE     add the root task module\n"
    "  --module FILE       add a plain module\n"
    "  --args TEXT         arguments of the module added last\n"
    "  --attr KEY=VALUE    attribute of the module added last (e.g. nodes=0:2-3, reloc=y)\n"
    "  --type N            type number 0 to 7 of the module added last\n"
    "  --sbat FILE         add an .sbat section with this file's contents (for shim)\n"
    "  --unchecked         build also what the loader would refuse at boot (kernel, root pager\n"
    "                      or root task that it cannot load, a second kernel), with a warning;\n"
    "                      for tests of the loader's failure paths (also: Q9IMAGE_UNCHECKED=1)\n"
    "  --qemu-cmd TEXT     the emulator command stored in the image (\"@IMAGE@\" becomes OUTPUT,\n"
    "                      unless SOURCE_DATE_EPOCH is set)\n"
    "  --info-url URL      information web page stored in the image\n"
    "  --date TEXT, --host TEXT, --user TEXT, --name TEXT\n"
    "                      creation details (default: SOURCE_DATE_EPOCH or now, this host,\n"
    "                      you; with SOURCE_DATE_EPOCH set, host, user and name are empty)\n"
    "  -h, --help          this text\n";

// The emulated ZCU102 with the project's test firmware (docs/booting-by-hand.md;
// params.bin is the firmware's parameter block, as the harness writes it).
const char default_qemu_cmd[] =
    "qemu-system-aarch64 -M xlnx-zcu102 -m 2G -display none -serial mon:stdio "
    "-kernel build/arm64/test-firmware/zcu102/fw.elf "
    "-semihosting-config enable=on,target=native "
    "-device loader,file=params.bin,addr=0xfffff000,force-raw=on "
    "-device loader,file=@IMAGE@,addr=0x8000000,force-raw=on";

// The last second of the year 9999: dates stay four-digit years.
constexpr long long max_epoch = 253402300799LL;
constexpr uint64_t max_manifest_size = 1 << 20;

[[noreturn]] void bad_usage(const std::string &message) { usage_error(message, "q9image build --help"); }

Attribute parse_attr(const std::string &text, const std::string &where) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw Error(where + ": attribute '" + escaped(text) + "' is not KEY=VALUE");
  return Attribute{text.substr(0, eq), text.substr(eq + 1)};
}

// A module as given on the command line or in a manifest; its file is
// opened once the whole request is known.
struct Module_given {
  Module_input input;
  std::string path;  // where to read it from
};

// ---- manifest ----

// Splits a manifest line into words; double quotes group, backslash escapes
// inside quotes. Sets rest to the raw text behind a "--" word.
std::vector<std::string> split_line(const std::string &line, const std::string &where, std::string *rest,
                                    bool *has_rest) {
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
    if (quoted) throw Error(where + ": unterminated quote");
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

std::vector<Module_given> read_manifest(const std::string &path, Input_files &inputs) {
  File_source file(path, "manifest");
  inputs.add(file);
  if (file.size() > max_manifest_size) throw Error(escaped(path) + ": a manifest above 1 MiB is not one");
  std::string text(size_t(file.size()), '\0');
  file.read(0, &text[0], text.size());
  std::string dir;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = path.substr(0, slash + 1);
  std::vector<Module_given> mods;
  size_t from = 0;
  for (unsigned lineno = 1; from < text.size(); ++lineno) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? text.size() : nl + 1;
    std::string where = escaped(path) + ":" + std::to_string(lineno);
    std::string rest;
    bool has_rest;
    std::vector<std::string> w = split_line(line, where, &rest, &has_rest);
    if (w.empty()) {
      if (has_rest) throw Error(where + ": arguments without a module");
      continue;
    }
    if (w.size() < 2) throw Error(where + ": expected TYPE FILE [KEY=VALUE...] [-- ARGUMENTS]");
    Module_given m;
    try {
      m.input.type = module_type_from_name(w[0]);
    } catch (const Error &e) {
      throw Error(where + ": " + e.what());
    }
    m.input.name = w[1];
    m.path = (w[1][0] == '/' ? "" : dir) + w[1];
    for (size_t i = 2; i < w.size(); ++i) m.input.attrs.push_back(parse_attr(w[i], where));
    if (has_rest) m.input.args = rest;
    mods.push_back(m);
  }
  return mods;
}

// ---- identity ----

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

// With SOURCE_DATE_EPOCH the identity comes from it alone: nothing of the
// machine or the account goes into the image unless given.
Image_identity default_identity(bool *reproducible) {
  Image_identity id;
  const char *epoch = getenv("SOURCE_DATE_EPOCH");
  *reproducible = epoch && *epoch;
  if (*reproducible) {
    char *end;
    errno = 0;
    long long v = strtoll(epoch, &end, 10);
    if (*end || errno || end == epoch || v < 0 || v > max_epoch)
      throw Error("SOURCE_DATE_EPOCH '" + escaped(epoch) + "' is not a number of seconds from 0 to " +
                  std::to_string(max_epoch));
    id.creation_date = format_date(time_t(v), true);
    return id;
  }
  id.creation_date = format_date(time(nullptr), false);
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

Bytes read_whole(const std::string &path, const std::string &what, uint64_t limit, Input_files &inputs) {
  File_source f(path, what);
  inputs.add(f);
  if (f.size() > limit)
    throw Error(escaped(path) + ": " + std::to_string(f.size()) + " bytes is too large for " + what);
  Bytes b(size_t(f.size()));
  f.read(0, b.data(), b.size());
  return b;
}

struct Build_options {
  std::string output, loader, sbat, qemu_cmd = default_qemu_cmd;
  std::string date, host, user, name, info_url, cmdline = boot_image::default_loader_cmdline;
  bool date_set = false, host_set = false, user_set = false, name_set = false, unchecked = false;
  std::vector<Module_given> modules;
  std::vector<std::string> manifests;  // in order, with their place among the modules
  std::vector<size_t> manifest_at;
};

Build_options parse_options(int argc, char **argv) {
  Build_options o;
  auto value = [&](int &i) -> std::string {
    if (i + 1 >= argc) bad_usage(std::string("option ") + argv[i] + " needs a value");
    return argv[++i];
  };
  auto last = [&](const char *opt) -> Module_given & {
    if (o.modules.empty() && o.manifests.empty()) bad_usage(std::string(opt) + " must follow a module");
    if (o.modules.empty() || (!o.manifest_at.empty() && o.manifest_at.back() == o.modules.size()))
      bad_usage(std::string(opt) + " must follow a module given on the command line");
    return o.modules.back();
  };
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(build_help, stdout);
      exit(0);
    }
    if (a == "-o" || a == "--output") o.output = value(i);
    else if (a == "--loader") o.loader = value(i);
    else if (a == "--cmdline") o.cmdline = value(i);
    else if (a == "--qemu-cmd") o.qemu_cmd = value(i);
    else if (a == "--info-url") o.info_url = value(i);
    else if (a == "--sbat") o.sbat = value(i);
    else if (a == "--unchecked") o.unchecked = true;
    else if (a == "--date") o.date = value(i), o.date_set = true;
    else if (a == "--host") o.host = value(i), o.host_set = true;
    else if (a == "--user") o.user = value(i), o.user_set = true;
    else if (a == "--name") o.name = value(i), o.name_set = true;
    else if (a == "--manifest") {
      o.manifests.push_back(value(i));
      o.manifest_at.push_back(o.modules.size());
    } else if (a == "--kernel" || a == "--pager" || a == "--roottask" || a == "--module") {
      Module_given m;
      m.input.type = module_type_from_name(a.substr(2));
      m.path = m.input.name = value(i);
      o.modules.push_back(m);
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
        bad_usage(e.what());
      }
    } else {
      bad_usage("unknown build option '" + a + "'");
    }
  }
  if (o.output.empty()) bad_usage("no output file (-o)");
  if (o.loader.empty()) bad_usage("no loader image (--loader)");
  return o;
}

}  // namespace

int build_command(int argc, char **argv) {
  Build_options o = parse_options(argc, argv);
  bool reproducible;
  Image_identity id = default_identity(&reproducible);
  if (o.date_set) id.creation_date = o.date;
  if (o.host_set) id.creation_host = o.host;
  if (o.user_set) id.creation_user = o.user;
  if (o.name_set) id.creation_name = o.name;
  id.info_url = o.info_url;
  // The stored command names the output only when the build need not repeat.
  id.qemu_cmd = reproducible ? o.qemu_cmd : replace_all(o.qemu_cmd, "@IMAGE@", o.output);

  Input_files inputs;
  Build_request req;
  req.loader_name = o.loader;
  req.loader = read_whole(o.loader, "a loader image", 64 << 20, inputs);
  req.loader_cmdline = o.cmdline;
  // A file that is no PE image is refused by the build, with its reason.
  Pe_file loader_pe;
  bool loader_is_pe = true;
  try {
    loader_pe = parse_pe(req.loader);
  } catch (const Error &) {
    loader_is_pe = false;
  }
  if (loader_is_pe) id.platform = loader_platform_name(req.loader, loader_pe);
  if (!o.sbat.empty()) {
    req.sbat = read_whole(o.sbat, "SBAT data", 64 << 10, inputs);
    static const char first[] = "sbat,";
    if (req.sbat.size() < sizeof first - 1 || memcmp(req.sbat.data(), first, sizeof first - 1) != 0)
      throw Error(escaped(o.sbat) + ": SBAT data begins with the line \"sbat,1,SBAT Version,sbat,1,...\"");
  }
  // Manifest modules take their place among the command-line ones.
  std::vector<Module_given> mods;
  size_t next_manifest = 0;
  for (size_t i = 0; i <= o.modules.size(); ++i) {
    for (; next_manifest < o.manifests.size() && o.manifest_at[next_manifest] == i; ++next_manifest) {
      std::vector<Module_given> m = read_manifest(o.manifests[next_manifest], inputs);
      mods.insert(mods.end(), m.begin(), m.end());
    }
    if (i < o.modules.size()) mods.push_back(o.modules[i]);
  }
  for (size_t i = 0; i < mods.size(); ++i) {
    Module_given &m = mods[i];
    try {
      auto file = std::make_shared<File_source>(m.path, "module file");
      inputs.add(*file);
      m.input.source = file;
    } catch (const Error &e) {
      throw Error("module " + std::to_string(i) + ": " + e.what());
    }
    req.modules.push_back(std::move(m.input));
  }
  req.image_attrs = image_attributes(id);
  inputs.check_output(o.output);

  std::vector<std::string> warnings;
  const char *unchecked = getenv("Q9IMAGE_UNCHECKED");
  try {
    check_boot_modules(req);
  } catch (const Error &e) {
    if (!o.unchecked && !(unchecked && strcmp(unchecked, "1") == 0)) throw;
    warnings.push_back(std::string(e.what()) + "; built anyway (unchecked)");
  }
  std::vector<std::string> option_warnings = loader_option_warnings(req.loader_cmdline);
  warnings.insert(warnings.end(), option_warnings.begin(), option_warnings.end());
  write_file_atomically(o.output, [&](Byte_sink &sink) {
    std::vector<std::string> w = write_image(req, sink);
    warnings.insert(warnings.end(), w.begin(), w.end());
  });
  for (const std::string &w : warnings) warn(w);
  return 0;
}

}  // namespace q9image
