/*
 * Turns manifest text into a list of modules and a map of settings, and single words back into
 * manifest text. read_manifest loads the whole file and has split_line cut each line into words;
 * the first word decides whether the line is a setting, stored at once, or a module, handed to
 * read_module_line. Errors carry the file and line number through the where string passed down.
 * manifest_word is the reverse of split_line, so a change to the quoting rules in one has to be
 * made in the other.
 */
#include "manifest.h"

#include <ctype.h>

#include <set>

#include "tool_support.h"

namespace q9image {

namespace {

// Tested before the text is allocated, so a huge file named by mistake is not read into memory.
constexpr uint64_t max_manifest_size = 1 << 20;

// Lines that set what a build option sets; the paths among them are read
// relative to the manifest's folder.
const std::set<std::string> setting_keywords = {"loader", "sbat", "cmdline",  "date",     "host",
                                                "user",   "name", "qemu-cmd", "info-url", "boot-data-digest"};
const std::set<std::string> path_settings = {"loader", "sbat"};

bool blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Splits a manifest line into words; double quotes group, backslash escapes
// inside quotes. Sets rest to the raw text behind a "--" word.
std::vector<std::string> split_line(const std::string &line, const std::string &where, std::string *rest,
                                    bool *has_rest) {
  std::vector<std::string> words;
  *has_rest = false;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    // A '#' starts a comment only where a word would begin: a#b stays one word.
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    bool quoted = false, escapes = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      char c = line[i++];
      // Quotes may open and close inside a word: a"b c"d gives ab cd, and a bare pair gives an
      // empty word.
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i < line.size()) {
        // Taken as it stands, so \n is the letter n; a backslash that ends the line stays in the
        // word and leaves the quote open.
        w += line[i++];
        escapes = true;
      } else {
        w += c;
      }
    }
    if (quoted) throw Error(where + ": unterminated quote");
    // "\--" in quotes is the word "--", not the mark of the arguments.
    if (w == "--" && !escapes) {
      while (i < line.size() && blank(line[i])) ++i;
      *rest = line.substr(i);
      while (!rest->empty() && blank(rest->back())) rest->pop_back();
      *has_rest = true;
      // The raw text keeps its quotes and any '#', since no further word is split.
      break;
    }
    words.push_back(w);
  }
  return words;
}

// dir is empty or ends in '/', so joining needs no separator.
std::string relative_to(const std::string &dir, const std::string &path) {
  return (!path.empty() && path[0] == '/' ? "" : dir) + path;
}

// TYPE FILE, then attributes, "as NAME" and "args TEXT" in any order.
Module_given read_module_line(const std::vector<std::string> &w, const std::string &where, const std::string &dir,
                              const std::string *rest) {
  if (w.size() < 2) throw Error(where + ": expected TYPE FILE [KEY=VALUE...] [-- ARGUMENTS]");
  Module_given m;
  try {
    m.input.type = module_type_from_name(w[0]);
  } catch (const Error &e) {
    throw Error(where + ": " + e.what());
  }
  m.input.name = w[1];
  m.path = relative_to(dir, w[1]);
  bool has_args = false;
  for (size_t i = 2; i < w.size(); ++i) {
    // The word after 'as' or 'args' is taken unseen, so it may itself be a keyword or hold '='; a
    // repeat overrides the earlier one.
    if (w[i] == "as" || w[i] == "args") {
      if (i + 1 >= w.size()) throw Error(where + ": '" + w[i] + "' needs a value");
      if (w[i] == "as") {
        m.input.name = w[++i];
      } else {
        m.input.args = w[++i];
        has_args = true;
      }
    } else {
      m.input.attrs.push_back(parse_attr(w[i], where));
    }
  }
  // An empty text behind '--' still counts as given, hence the pointer and not a test for
  // emptiness.
  if (rest) {
    if (has_args) throw Error(where + ": arguments given twice ('args' and '--')");
    m.input.args = *rest;
  }
  return m;
}

}  // namespace

Attribute parse_attr(const std::string &text, const std::string &where) {
  size_t eq = text.find('=');
  // Only the first '=' splits: a=b=c gives key a and value b=c, and a= gives an empty value.
  if (eq == std::string::npos || eq == 0) throw Error(where + ": attribute '" + escaped(text) + "' is not KEY=VALUE");
  return Attribute{text.substr(0, eq), text.substr(eq + 1)};
}

Manifest read_manifest(const std::string &path, Input_files &inputs) {
  File_source file(path, "manifest");
  inputs.add(file);
  if (file.size() > max_manifest_size) throw Error(escaped(path) + ": a manifest above 1 MiB is not one");
  std::string text(size_t(file.size()), '\0');
  file.read(0, &text[0], text.size());
  std::string dir;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = path.substr(0, slash + 1);
  Manifest manifest;
  size_t from = 0;
  for (unsigned lineno = 1; from < text.size(); ++lineno) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    // The last line may lack its newline; setting from to the size ends the loop after it.
    from = nl == std::string::npos ? text.size() : nl + 1;
    std::string where = escaped(path) + ":" + std::to_string(lineno);
    std::string rest;
    bool has_rest;
    std::vector<std::string> w = split_line(line, where, &rest, &has_rest);
    if (w.empty()) {
      if (has_rest) throw Error(where + ": arguments without a module");
      continue;
    }
    if (setting_keywords.count(w[0])) {
      if (w.size() != 2 || has_rest) throw Error(where + ": '" + w[0] + "' takes one value (in quotes when it has blanks)");
      if (!manifest.settings.emplace(w[0], path_settings.count(w[0]) ? relative_to(dir, w[1]) : w[1]).second)
        throw Error(where + ": a second '" + w[0] + "' line");
      continue;
    }
    manifest.modules.push_back(read_module_line(w, where, dir, has_rest ? &rest : nullptr));
  }
  return manifest;
}

std::string manifest_word(const std::string &text) {
  bool plain = !text.empty() && text[0] != '#' && text != "--";
  for (char c : text)
    if (blank(c) || c == '"' || c == '\\') plain = false;
  if (plain) return text;
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // The word -- becomes "\--", which split_line reads back as a word because of the escape.
    if (text[i] == '"' || text[i] == '\\' || (text == "--" && i == 0)) out += '\\';
    out += text[i];
  }
  return out + "\"";
}

}  // namespace q9image
