// q9image extract: the image verified first, then one module, or every
// module with the loader and a manifest that builds the image again.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "image_reader.h"
#include "manifest.h"
#include "output_files.h"
#include "tool_support.h"
#include "unfilled_loader.h"
#include "pkg/bootstrap/server/src/md5.h"

namespace q9image {

namespace {

const char extract_help[] =
    "usage: q9image extract IMAGE --index N -o FILE [--force]\n"
    "       q9image extract IMAGE --all -d DIR [--force]\n"
    "\n"
    "Writes module N's data, or every module's data under its name inside\n"
    "DIR (a name that is no plain path inside DIR under a safe one), byte for\n"
    "byte, after verifying the image. --all also writes the\n"
    "unfilled loader and a manifest: 'q9image build -o IMAGE --manifest\n"
    "DIR/q9image.manifest' builds the same image again. Existing files are\n"
    "replaced only with --force, and then only once everything is written.\n";

// Copies in pieces of at most stream_buffer_size, so a 2.5 MiB module takes three rounds of 1, 1
// and 0.5 MiB. A size of 0 skips the loop, and the sink is still told to finish.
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

// The writer returned holds a reference to b, not a copy, so the bytes must outlive every call of
// it.
Writer bytes_writer(const Bytes &b) {
  return [&b](Byte_sink &sink) {
    if (!b.empty()) sink.write(0, b.data(), b.size());
    sink.finish(b.size());
  };
}

// ---- where each module goes inside the folder ----

// The tool's own files at the top of the folder; a module of one of these
// names goes elsewhere, so that the manifest's instructions always hold.
const char manifest_file[] = "q9image.manifest";
const char loader_file[] = "q9image-loader.efi";
const char sbat_file[] = "q9image-sbat.csv";

// The longest name of one folder entry (NAME_MAX on Linux file systems).
constexpr size_t max_part_size = 255;
// How much of a part's MD5 text tells apart the parts cut to one prefix.
constexpr size_t cut_digest_size = 16;

// A part of a name with suffix behind it, as it is when it fits one folder
// entry; else cut, at a character boundary, and marked with "~" and the
// start of the whole part's MD5.
std::string fitting_part(const std::string &part, const std::string &suffix) {
  if (part.size() + suffix.size() <= max_part_size) return part + suffix;
  size_t keep = max_part_size - suffix.size() - 1 - cut_digest_size;
  while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xc0) == 0x80) --keep;
  Md5_state md5;
  md5_init(&md5);
  md5_update(&md5, part.data(), part.size());
  uint8_t digest[md5_digest_size];
  md5_final(&md5, digest);
  char text[md5_text_size];
  md5_text(digest, text);
  return part.substr(0, keep) + "~" + std::string(text, cut_digest_size) + suffix;
}

// The parts of a module name that make a path inside the folder: empty and
// "." parts dropped (an absolute name, a trailing '/'), ".." as "__".
std::vector<std::string> path_parts(const std::string &name) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (bool last = false; !last;) {
    size_t slash = name.find('/', from);
    last = slash == std::string::npos;
    std::string part = name.substr(from, last ? std::string::npos : slash - from);
    from = slash + 1;
    if (part == "..") part = "__";
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The files and folders taken inside the folder: a path is free when it is
// neither, and no folder on its way is a file.
class Folder_places {
public:
  Folder_places() {
    for (const char *own : {manifest_file, loader_file, sbat_file}) files_.insert(own);
  }

  // A free path for the module's name: the name's own parts where they are
  // free, else ".2", ".3"... behind the last part, else the last part at the
  // top of the folder (a file lies where a folder of the name would go).
  std::string take(const std::string &name, size_t index) {
    std::vector<std::string> parts = path_parts(name);
    if (parts.empty()) parts.push_back("module-" + std::to_string(index));
    std::string folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) folder += fitting_part(parts[i], "") + "/";
    if (file_on_the_way(folder)) folder.clear();
    for (unsigned n = 1;; ++n) {
      std::string path = folder + fitting_part(parts.back(), n == 1 ? "" : "." + std::to_string(n));
      if (files_.count(path) || folders_.count(path)) continue;
      files_.insert(path);
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        folders_.insert(path.substr(0, slash));
      return path;
    }
  }

private:
  bool file_on_the_way(const std::string &folder) const {
    for (size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
      if (files_.count(folder.substr(0, slash))) return true;
    return false;
  }

  std::set<std::string> files_, folders_;
};

// ---- the manifest that builds the image again ----

struct Manifest_text {
  std::string text;
  std::vector<std::string> problems;  // why a build from it differs

  // One line, with raw text behind the words; a line break cannot be
  // written, so it is named.
  void line(const std::vector<std::string> &words, const std::string &what, const std::string &tail = "") {
    std::string l;
    for (const std::string &w : words) {
      if (w.find('\n') != std::string::npos) problems.push_back(what + " holds a line break");
      std::string one = manifest_word(w);
      // A blank takes the place of the line break so that the entry stays on one line; the
      // difference from the image is already noted in problems.
      std::replace(one.begin(), one.end(), '\n', ' ');
      l += (l.empty() ? "" : " ") + one;
    }
    // The tail is added as it stands, without manifest_word, so the caller has to make sure that
    // it holds no line break.
    text += l + tail + "\n";
  }
};

// Types 4 to 7 have no word of their own and appear as digits, which module_type_from_name also
// takes. The mask keeps the index inside the table; module_line reports flags above 7.
const char *type_word(unsigned type) {
  static const char *const words[] = {"plain", "kernel", "pager", "roottask", "4", "5", "6", "7"};
  return words[type & 7];
}

// Writes the record's line even when part of it cannot be expressed; what would differ after a
// build goes into out.problems instead of stopping the extraction.
void module_line(Manifest_text &out, const Module_record &m, const std::string &file) {
  const std::string what = "record " + std::to_string(m.index) + " ('" + escaped(m.name) + "')";
  if (m.flags > 7) out.problems.push_back(what + ": its flags " + hex(m.flags) + " hold more than a type");
  std::string problem = module_name_problem(m.name);
  if (!problem.empty()) out.problems.push_back(what + ": " + problem + " (a build refuses it)");
  std::vector<std::string> words = {type_word(unsigned(m.flags)), file};
  // A second module "a" that went to the file "a.2" is written as "a.2 as a", which keeps its
  // name.
  if (file != m.name) words.insert(words.end(), {"as", m.name});
  for (const Attribute &a : m.attrs) {
    // A key "a=b" with the value "c" would be written as "a=b=c", which reads just as well as key
    // "a" with value "b=c".
    if (a.key.empty() || a.key.find('=') != std::string::npos)
      out.problems.push_back(what + ": attribute key '" + escaped(a.key) + "' cannot be written as KEY=VALUE");
    words.push_back(a.key + "=" + a.value);
  }
  const std::string &cl = m.cmdline;
  if (cl != m.name) {
    // A build makes either the name alone or the name, one blank and the arguments. For the name
    // "sh", "sh -x" passes, "shx" fails the comparison, and "sh " has the length 3 = 2 + 1, so no
    // arguments follow. Past this test args is not empty, which front() and back() below need.
    if (cl.compare(0, m.name.size() + 1, m.name + " ") != 0 || cl.size() == m.name.size() + 1) {
      out.problems.push_back(what + ": its command line is not its name and a blank and the arguments");
    } else {
      std::string args = cl.substr(m.name.size() + 1);
      bool trimmed = !isspace(static_cast<unsigned char>(args.front())) &&
                     !isspace(static_cast<unsigned char>(args.back()));
      // Arguments go raw behind " -- " only if neither end is white space and no line break is
      // inside. Others become an "args" word, which passes through manifest_word.
      if (trimmed && args.find('\n') == std::string::npos) return out.line(words, what, " -- " + args);
      words.insert(words.end(), {"args", args});
    }
  }
  out.line(words, what);
}

Manifest_text manifest_for(const Image_contents &c, const std::vector<std::string> &files, const std::string &image,
                           const std::string &loader, const std::string &sbat) {
  Manifest_text out;
  out.text = "# The image " + escaped(image) + " as q9image built it: 'q9image build -o IMAGE --manifest\n"
             "# q9image.manifest' in this folder builds the same bytes again.\n";
  out.line({"loader", loader}, "the loader's file name");
  if (!sbat.empty()) out.line({"sbat", sbat}, "the SBAT file name");
  out.line({"cmdline", c.loader_cmdline}, "the loader command line");
  auto attr = [&](const char *key) {
    for (const Attribute &a : c.image_attrs)
      if (a.key == key) return a.value;
    return std::string();
  };
  Image_identity id;
  id.creation_date = attr("q9i:creation-date");
  id.creation_host = attr("q9i:creation-host");
  id.creation_user = attr("q9i:creation-user");
  id.creation_name = attr("q9i:creation-name");
  id.qemu_cmd = attr("q9i:QEMUcmd");
  id.info_url = attr("q9i:info-url");
  id.platform = attr("q9i:PT");
  // The boot data digest is not the user's: a build writes it anew, unless
  // the image is from before the tool wrote one.
  std::vector<Attribute> given;
  bool digest = false;
  for (const Attribute &a : c.image_attrs) {
    if (a.key == boot_image::boot_data_digest_key) digest = true;
    else given.push_back(a);
  }
  if (!(image_attributes(id) == given))
    out.problems.push_back("its image attributes are not those q9image writes");
  out.line({"date", id.creation_date}, "the creation date");
  out.line({"host", id.creation_host}, "the creation host");
  out.line({"user", id.creation_user}, "the creation user");
  out.line({"name", id.creation_name}, "the creation name");
  out.line({"qemu-cmd", id.qemu_cmd}, "the emulator command");
  out.line({"info-url", id.info_url}, "the information URL");
  if (!digest) {
    out.text += "# Built before q9image wrote the boot data digest: so is the build again.\n";
    out.line({"boot-data-digest", "no"}, "the boot data digest");
  }
  for (size_t i = 0; i < c.modules.size(); ++i) module_line(out, c.modules[i], files[i]);
  return out;
}

[[noreturn]] void bad_extract(const std::string &message) { usage_error(message, "q9image extract --help"); }

int extract_all(const Opened_image &img, const std::string &image, const std::string &dir, bool force) {
  const Image_contents &c = img.contents;
  // Every module inside the folder, under a name of its own; the manifest
  // gives it its name back.
  Folder_places places;
  std::vector<std::string> paths;
  for (const Module_record &m : c.modules) paths.push_back(places.take(m.name, m.index));
  // The loader and the manifest, unless the image is not one q9image built.
  std::vector<std::string> notes;
  Unfilled_loader loader;
  Manifest_text manifest;
  std::string sbat_name, manifest_name;
  try {
    loader = unfilled_loader(img.file, c);
    if (!loader.sbat.empty()) sbat_name = sbat_file;
    manifest_name = manifest_file;
    manifest = manifest_for(c, paths, image, loader_file, sbat_name);
    if (loader.signed_image)
      manifest.problems.push_back("it is signed, and a build does not sign (sign the built image again)");
    for (const std::string &p : manifest.problems)
      notes.push_back("a build from the manifest does not give this image back: " + p);
  } catch (const Error &e) {
    notes.push_back(std::string("no loader and manifest written: ") + e.what());
    manifest_name.clear();
  }

  const Bytes manifest_bytes(manifest.text.begin(), manifest.text.end());
  Input_files inputs;
  inputs.add(img.file);
  Output_folder folder(dir);
  try {
    Output_files outputs(inputs, force);
    for (size_t i = 0; i < c.modules.size(); ++i) {
      const Module_record &m = c.modules[i];
      size_t slash = paths[i].rfind('/');
      std::string base = slash == std::string::npos ? paths[i] : paths[i].substr(slash + 1);
      outputs.add_at(folder.open_parent(paths[i]), base, dir + "/" + paths[i],
                     [&img, &m](Byte_sink &sink) { copy_module(img.file, m, sink); });
    }
    if (!manifest_name.empty()) {
      auto own = [&](const std::string &name, const Bytes &b) {
        outputs.add_at(folder.open_parent(name), name, dir + "/" + name, bytes_writer(b));
      };
      own(loader_file, loader.loader);
      if (!sbat_name.empty()) own(sbat_name, loader.sbat);
      own(manifest_name, manifest_bytes);
    }
    outputs.commit();
  } catch (...) {
    folder.remove_made();
    throw;
  }
  for (const std::string &n : notes) warn(n);
  return 0;
}

}  // namespace

// The loop starts at argv[0], so the caller passes only what follows the command word.
int extract_command(int argc, char **argv) {
  std::string image, output, dir;
  // -1 means that no index was given; a negative number on the command line is refused, so the two
  // cannot be confused.
  long index = -1;
  bool all = false, force = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) bad_extract("option " + a + " needs a value");
      // Moves the outer loop's i on, so the value is not read again as an option or an image.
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
      // strtol shows overflow only through errno, which is why it is cleared first. *end catches
      // "3x", and the test for an empty text is needed because there *end is the closing NUL.
      if (v.empty() || *end || errno || index < 0) bad_extract("--index '" + v + "' is not a module number");
    } else if (a == "-o" || a == "--output") {
      output = value();
    } else if (a == "-d" || a == "--directory") {
      dir = value();
    } else if (a == "--all") {
      all = true;
    } else if (a == "--force") {
      force = true;
    } else if (!a.empty() && a[0] == '-') {
      bad_extract("unknown extract option '" + a + "'");
    } else if (image.empty()) {
      image = a;
    } else {
      bad_extract("extract takes one image");
    }
  }
  if (image.empty()) bad_extract("no image to extract from");
  // The two sides are equal when both ways are asked for and when neither is, so one comparison
  // refuses both cases.
  if (all == (index >= 0)) bad_extract("give either --index N with -o FILE or --all with -d DIR");
  if (index >= 0 && (output.empty() || !dir.empty())) bad_extract("--index N needs -o FILE");
  if (all && (dir.empty() || !output.empty())) bad_extract("--all needs -d DIR");

  // Opened after the argument checks, so a usage mistake is reported without touching the image.
  Opened_image img(image);
  if (all) return extract_all(img, image, dir, force);
  const std::vector<Module_record> &mods = img.contents.modules;
  if (size_t(index) >= mods.size())
    throw Error(escaped(image) + ": no module " + std::to_string(index) + " (the image has " +
                std::to_string(mods.size()) + ")");
  Input_files inputs;
  inputs.add(img.file);
  Output_files outputs(inputs, force);
  const Module_record &m = mods[size_t(index)];
  outputs.add(output, [&img, &m](Byte_sink &sink) { copy_module(img.file, m, sink); });
  outputs.commit();
  return 0;
}

}  // namespace q9image
