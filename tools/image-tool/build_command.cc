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

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "image_writer.h"
#include "manifest.h"
#include "output_files.h"
#include "payload_checks.h"
#include "pe_file.h"
#include "plan_command.h"
#include "signing.h"
#include "tool_support.h"

namespace q9image {

namespace {

const char build_help[] =
    "usage: q9image build -o OUTPUT --loader LOADER.efi [options] MODULES...\n"
    "\n"
    "Builds a boot image: the loader image with the modules appended.\n"
    "\n"
    "  -o, --output FILE   the image to write\n"
    "  --board B           the board the image is for: zcu102 (default) or generic; picks\n"
    "                      the loader and the board the boot is planned on (a loader built\n"
    "                      for another board is refused)\n"
    "  --el N              the exception level the board's firmware starts the loader at, 1 or\n"
    "                      2, for the planned boot (default: the board's, 1, as q9boot-qemu\n"
    "                      starts it; its --el2 starts EL2)\n"
    "  --loader FILE       the unfilled loader image (or a manifest's 'loader'; default: the\n"
    "                      board's, bootstrap.efi or bootstrap-generic.efi, installed or of\n"
    "                      this build tree)\n"
    "  --cmdline TEXT      loader command line (default \"%s\")\n"
    "  --manifest FILE     modules from a manifest file, one a line\n"
    "  --kernel FILE       add the kernel module\n"
    "  --pager FILE        add the root pager module\n"
    "  --roottask FILE     add the root task module\n"
    "  --module FILE       add a plain module\n"
    "  --as NAME           name of the module added last (default: FILE as given)\n"
    "  --args TEXT         arguments of the module added last\n"
    "  --attr KEY=VALUE    attribute of the module added last (e.g. nodes=0:2-3, reloc=y)\n"
    "  --type N            type number 0 to 7 of the module added last\n"
    "  --sbat FILE         add an .sbat section with this file's contents (for shim)\n"
    "  --sign-key KEY, --sign-cert CERT\n"
    "                      sign the image with sbsign (sbsigntool) and check it with sbverify\n"
    "  --unchecked         build also what the loader would refuse at boot (kernel, root pager\n"
    "                      or root task that it cannot load, a second kernel), with a warning;\n"
    "                      for tests of the loader's failure paths (also: Q9IMAGE_UNCHECKED=1)\n"
    "  --qemu-cmd TEXT     the emulator command stored in the image (\"@IMAGE@\" becomes OUTPUT,\n"
    "                      unless SOURCE_DATE_EPOCH is set)\n"
    "  --info-url URL      information web page stored in the image\n"
  "  --boot-data-digest yes|no\n"
  "                      write the boot data digest that the loader's -verify checks\n"
  "                      (default yes; no builds an image as tools before it did)\n"
    "  --date TEXT, --host TEXT, --user TEXT, --name TEXT\n"
    "                      creation details (default: SOURCE_DATE_EPOCH or now, this host,\n"
    "                      you; with SOURCE_DATE_EPOCH set, host, user and name are empty)\n"
    "  -h, --help          this text\n";

// The emulated ZCU102 through the runner, which writes the test firmware's
// parameter block and finds the firmware wherever the package put it
// (`--print-command DIR` prints the QEMU command itself).
const char default_qemu_cmd[] = "q9boot-qemu @IMAGE@";

// The last second of the year 9999: dates stay four-digit years.
constexpr long long max_epoch = 253402300799LL;

[[noreturn]] void bad_usage(const std::string &message) { usage_error(message, "q9image build --help"); }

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
    // strtoll alone would take leading blanks and a sign.
    bool digits = strspn(epoch, "0123456789") == strlen(epoch);
    if (!digits || *end || errno || end == epoch || v < 0 || v > max_epoch)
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

// The loader image of a board: beside an installed q9image in
// lib/q9boot, or in the AArch64 part of the build tree q9image is in.
std::string board_loader(const std::string &board) {
  std::string file = board == "generic" ? "bootstrap-generic.efi" : "bootstrap.efi";
  std::string dir = program_directory();
  for (std::string candidate : {dir + "/../lib/q9boot/" + file,
                                dir + "/../../arm64/pkg/bootstrap/server/" + file})
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  bad_usage("no loader image (--loader, or a 'loader' line in a manifest): no " + file + " in " +
            dir + "/../lib/q9boot or the build tree");
}

struct Build_options {
  std::string output, sign_key, sign_cert, board = "zcu102";
  std::string el;  // empty: the board's default level
  bool board_given = false;
  std::vector<std::string> args;  // as given, for the refusal's hint
  // Build settings by their manifest keyword ("loader", "cmdline", "date", ...):
  // given here they win over a manifest's.
  std::map<std::string, std::string> settings;
  std::set<std::string> from_manifest;  // the settings a manifest gave
  bool unchecked = false;
  std::vector<Module_given> modules;
  std::vector<std::string> manifests;  // in order, with their place among the modules
  std::vector<size_t> manifest_at;
};

Build_options parse_options(int argc, char **argv) {
  Build_options o;
  o.args.assign(argv, argv + argc);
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
      printf(build_help, boot_image::default_loader_cmdline);
      exit(0);
    }
    static const char *const setting_options[] = {"--loader", "--cmdline", "--qemu-cmd", "--info-url", "--sbat",
                                                  "--date",   "--host",    "--user",     "--name",
                                                  "--boot-data-digest"};
    if (a == "-o" || a == "--output") o.output = value(i);
    else if (a == "--board") {
      o.board = value(i);
      o.board_given = true;
      if (o.board != "zcu102" && o.board != "generic")
        bad_usage("unknown board '" + o.board + "' (zcu102 or generic)");
    }
    else if (std::find(std::begin(setting_options), std::end(setting_options), a) != std::end(setting_options))
      o.settings[a.substr(2)] = value(i);
    else if (a == "--el") {
      o.el = value(i);
      if (o.el != "1" && o.el != "2") bad_usage("--el is 1 or 2");
    }
    else if (a == "--unchecked") o.unchecked = true;
    else if (a == "--sign-key") o.sign_key = value(i);
    else if (a == "--sign-cert") o.sign_cert = value(i);
    else if (a == "--manifest") {
      o.manifests.push_back(value(i));
      o.manifest_at.push_back(o.modules.size());
    } else if (a == "--kernel" || a == "--pager" || a == "--roottask" || a == "--module") {
      Module_given m;
      m.input.type = module_type_from_name(a.substr(2));
      m.path = m.input.name = value(i);
      o.modules.push_back(m);
    } else if (a == "--as") {
      Module_given &m = last("--as");
      m.input.name = value(i);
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
  if (o.sign_key.empty() != o.sign_cert.empty()) bad_usage("--sign-key and --sign-cert go together");
  return o;
}

// The manifests' modules in their places among the command-line ones, and
// their settings where the command line has none.
std::vector<Module_given> gather_modules(Build_options &o, Input_files &inputs) {
  std::vector<Module_given> mods;
  std::map<std::string, std::string> from_manifests;
  size_t next_manifest = 0;
  for (size_t i = 0; i <= o.modules.size(); ++i) {
    for (; next_manifest < o.manifests.size() && o.manifest_at[next_manifest] == i; ++next_manifest) {
      const std::string &path = o.manifests[next_manifest];
      Manifest m = read_manifest(path, inputs);
      mods.insert(mods.end(), m.modules.begin(), m.modules.end());
      for (const auto &s : m.settings)
        if (!from_manifests.emplace(s.first, s.second).second)
          throw Error(escaped(path) + ": a second manifest with a '" + s.first + "' line");
    }
    if (i < o.modules.size()) mods.push_back(o.modules[i]);
  }
  for (const auto &s : from_manifests)
    if (o.settings.emplace(s.first, s.second).second) o.from_manifest.insert(s.first);
  return mods;
}

// ---- what a refusal tells ----

// text as one word for a POSIX shell.
std::string shell_word(const std::string &text) {
  bool plain = !text.empty();
  for (char c : text)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("_./=:,+@%-", c)) plain = false;
  return plain ? text : "'" + replace_all(text, "'", "'\\''") + "'";
}

// Where the hint builds the refused image: beside the output, "-unchecked"
// in front of the extension.
std::string unchecked_name(const std::string &output) {
  size_t slash = output.rfind('/'), dot = output.rfind('.');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= base) dot = output.size();
  return output.substr(0, dot) + "-unchecked" + output.substr(dot);
}

// The board a loader's platform tag names: "zynqmp" is the ZCU102's loader,
// every other tag a generic one.
std::string board_of_platform(const std::string &platform) {
  return platform == boot_image::untagged_platform_name ? "zcu102" : "generic";
}

// The plan's options that make the plan build's check ran.
std::string plan_options(const Build_options &o) {
  return " --board " + o.board + (o.el.empty() ? "" : " --el " + o.el);
}

// A kernel that needs EL2 stops the boot at the board's default level:
// how to say that the board's firmware starts the loader at EL2.
std::string el_hint(const Build_options &o, const std::string &message) {
  if (!o.el.empty() || message.compare(0, 19, "Kernel requires EL2") != 0) return "";
  return "\n  planned at EL1, where the " + o.board + " board's firmware starts the loader by default; "
         "where it starts it at EL2, build with --el 2 (q9boot-qemu --el2 boots the image so)";
}

// How to see the plan of an image that was not written: the same build
// unchecked under another name, then its plan as the check ran it.
std::string plan_hint(const Build_options &o) {
  const std::string name = unchecked_name(o.output);
  std::string build = "q9image build --unchecked";
  for (size_t i = 0; i < o.args.size(); ++i) {
    const std::string &a = o.args[i];
    if (a == "--unchecked") continue;
    build += " " + shell_word(a);
    if ((a == "-o" || a == "--output") && i + 1 < o.args.size()) build += " " + shell_word(name), ++i;
  }
  return escaped(o.output) + " is not written; to see the planned boot up to the stop:\n    " + build +
         "\n    q9image plan " + shell_word(name) + plan_options(o);
}

// The lines of the boot's log that show its regions as the boot prints
// them: a region it could not add and the one in the way, and its last
// regions list; tabs as a terminal shows them.
std::string region_lines(const std::string &log) {
  std::vector<std::string> in_the_way, last_list;
  bool in_list = false;
  for (size_t from = 0, nl; from < log.size(); from = nl + 1) {
    nl = log.find('\n', from);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(from, nl - from);
    auto starts = [&line](const char *text) { return line.compare(0, strlen(text), text) == 0; };
    if (starts("Regions of list 'regions'")) {
      last_list = {line};
      in_list = true;
    } else if (in_list && starts("    [")) {
      last_list.push_back(line);
    } else {
      in_list = false;
      if (starts("  New region") || starts("  overlaps with:")) in_the_way.push_back(line);
    }
  }
  std::string out;
  in_the_way.insert(in_the_way.end(), last_list.begin(), last_list.end());
  for (const std::string &line : in_the_way) {
    std::string shown;
    for (char c : line) {
      if (c == '\t') shown.append(8 - shown.size() % 8, ' ');
      else shown += c;
    }
    out += "\n  " + escaped(shown);
  }
  return out;
}

// The boot of the image planned on the board with its default RAM and load
// address: where the loader would stop it, the build stops too, with the
// loader's own message. The plan reads the image as written (fd), before
// it takes its place, and only where things go: the data of modules the
// loader does not read stays unread.
void check_planned_boot(int fd, const Build_options &o, bool unchecked,
                        std::vector<std::string> &warnings) {
  Plan_result r;
  std::vector<std::string> args = {"/proc/self/fd/3", "--board", o.board, "--layout-only"};
  // At the level the board's firmware starts the loader at, as the plan and
  // the runner take it, unless --el says.
  if (!o.el.empty()) args.insert(args.end(), {"--el", o.el});
  try {
    r = run_plan(args, fd);
  } catch (const Error &e) {
    warnings.push_back(std::string("the boot could not be planned: ") + e.what());
    return;
  }
  if (r.status == 0) return;
  std::string message = plan_stop_message(r);
  if (r.status != 1 || message.empty()) {
    warnings.push_back("the boot could not be planned: " + r.errors.substr(0, r.errors.find('\n')));
    return;
  }
  std::string text = escaped(o.output) + ": the loader would stop the boot on the " + o.board +
                     " board: \"" + escaped(message) + "\"";
  if (!unchecked) throw Error(text + region_lines(r.output) + el_hint(o, message) + "\n  " + plan_hint(o));
  // The image is written: its plan shows the regions.
  warnings.push_back(text + "; built anyway (unchecked): q9image plan " + shell_word(o.output) +
                     plan_options(o) + " shows the boot up to there" + el_hint(o, message));
}

}  // namespace

int build_command(int argc, char **argv) {
  Build_options o = parse_options(argc, argv);
  Input_files inputs;
  if (!o.sign_key.empty()) check_signing_inputs(o.sign_key, o.sign_cert, inputs);
  std::vector<Module_given> mods = gather_modules(o, inputs);
  auto setting = [&](const char *key) -> const std::string * {
    auto s = o.settings.find(key);
    return s == o.settings.end() ? nullptr : &s->second;
  };
  if (!setting("loader")) o.settings["loader"] = board_loader(o.board);
  bool reproducible;
  Image_identity id = default_identity(&reproducible);
  if (auto v = setting("date")) id.creation_date = *v;
  if (auto v = setting("host")) id.creation_host = *v;
  if (auto v = setting("user")) id.creation_user = *v;
  if (auto v = setting("name")) id.creation_name = *v;
  if (auto v = setting("info-url")) id.info_url = *v;
  const std::string *qemu_cmd = setting("qemu-cmd");
  // The stored command names the output only when the build need not repeat;
  // a manifest holds the command as an image stored it.
  id.qemu_cmd = qemu_cmd ? *qemu_cmd : default_qemu_cmd;
  if (!reproducible && !o.from_manifest.count("qemu-cmd")) id.qemu_cmd = replace_all(id.qemu_cmd, "@IMAGE@", o.output);

  Build_request req;
  req.loader_name = *setting("loader");
  req.loader = read_whole(req.loader_name, "a loader image", 64 << 20, inputs);
  if (auto v = setting("cmdline")) req.loader_cmdline = *v;
  // A file that is no PE image is refused by the build, with its reason.
  Pe_file loader_pe;
  bool loader_is_pe = true;
  try {
    loader_pe = parse_pe(req.loader);
  } catch (const Error &) {
    loader_is_pe = false;
  }
  if (loader_is_pe) id.platform = loader_platform_name(req.loader, loader_pe);
  if (loader_is_pe && !o.board_given) o.board = board_of_platform(id.platform);
  if (loader_is_pe && board_of_platform(id.platform) != o.board)
    throw Error(escaped(req.loader_name) + " is a loader for the " + board_of_platform(id.platform) +
                " board (its platform tag says \"" + escaped(id.platform) + "\"), not for --board " + o.board +
                ": give --board " + board_of_platform(id.platform) + " or no --board");
  if (auto sbat = setting("sbat")) {
    req.sbat = read_whole(*sbat, "SBAT data", 64 << 10, inputs);
    static const char first[] = "sbat,";
    if (req.sbat.size() < sizeof first - 1 || memcmp(req.sbat.data(), first, sizeof first - 1) != 0)
      throw Error(escaped(*sbat) + ": SBAT data begins with the line \"sbat,1,SBAT Version,sbat,1,...\"");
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
  if (auto v = setting("boot-data-digest")) {
    if (*v != "yes" && *v != "no") bad_usage("boot-data-digest '" + escaped(*v) + "' is neither yes nor no");
    req.boot_data_digest = *v == "yes";
  }
  // An image replaces the one built before; what is not a file is refused.
  std::vector<std::string> warnings;
  Output_files outputs(inputs, true);
  outputs.add(o.output, [&](Byte_sink &sink) {
    std::vector<std::string> w = write_image(req, sink);
    warnings.insert(warnings.end(), w.begin(), w.end());
  });

  const char *unchecked = getenv("Q9IMAGE_UNCHECKED");
  try {
    check_loader_options(req.loader_cmdline);
    check_boot_modules(req);
  } catch (const Error &e) {
    if (!o.unchecked && !(unchecked && strcmp(unchecked, "1") == 0)) throw Error(e.what() + ("\n  " + plan_hint(o)));
    warnings.push_back(std::string(e.what()) + "; built anyway (unchecked)");
  }
  std::vector<std::string> option_warnings = loader_option_warnings(req.loader_cmdline);
  warnings.insert(warnings.end(), option_warnings.begin(), option_warnings.end());
  std::vector<std::string> kernel_warnings = kernel_option_warnings(req);
  warnings.insert(warnings.end(), kernel_warnings.begin(), kernel_warnings.end());
  bool build_anyway = o.unchecked || (unchecked && strcmp(unchecked, "1") == 0);
  // A signed image is signed and verified beside its place before it takes
  // it: a failed signing leaves the image built before as it was.
  Output_files::Finish sign;
  if (!o.sign_key.empty())
    sign = [&](const std::string &written, const std::string &result) {
      try {
        sign_image(written, result, o.sign_key, o.sign_cert);
      } catch (const Error &e) {
        throw Error(escaped(o.output) + ": not signed, left as it was: " + e.what());
      }
    };
  outputs.commit([&](int fd) { check_planned_boot(fd, o, build_anyway, warnings); }, sign);
  for (const std::string &w : warnings) warn(w);
  return 0;
}

}  // namespace q9image
