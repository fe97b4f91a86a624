/*
 * Reads a filled boot image into an Image_contents and stops with an Error at the first fault.
 * read_image parses the PE headers, loads the image information header and follows its RVAs
 * through a Reader, which turns them into file offsets inside one section before it reads. The
 * records are read in order, and their strings raise a shared end mark that the placement check
 * and the boot data digest need, so both run after the last record. The modules' data is hashed at
 * the very end, on several threads, and only if the caller asks for it.
 */
#include "image_reader.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pe_file.h"
#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/include/mbi_layout.h"
#include "pkg/bootstrap/server/src/md5.h"

namespace q9image {

using namespace boot_image;

namespace {

// Texts and attribute lists of a boot image are short; a longer one is a
// damaged image, not something to read into memory.
constexpr size_t max_text = 1 << 20;
// Serves both as the piece size for strings and as the first try at an attribute list.
constexpr size_t chunk = 4096;

// Holds references only, so the byte source and the parsed PE file must outlive it. The what
// argument of its methods names the item in error texts.
struct Reader {
  const Byte_source &f;
  const Pe_file &p;

  // Turns the null of a failed lookup into an Error, so the methods below can use the section
  // without a check.
  const Pe_section &section(uint64_t rva, uint64_t size, const std::string &what) const {
    const Pe_section *s = p.section_holding(rva, size);
    if (!s) throw Error(what + ": range " + hex(rva) + "+" + hex(size) + " is not loaded from the file");
    return *s;
  }

  // With a section at RVA 0x3000 and raw pointer 0x1000, RVA 0x3010 becomes file offset 0x1010.
  // The size takes part in the check only, not in the result.
  uint64_t offset(uint64_t rva, uint64_t size, const std::string &what) const {
    const Pe_section &s = section(rva, size, what);
    return s.raw_pointer + (rva - s.virtual_address);
  }

  // The buffer is allocated before the range is checked, so the callers pass fixed header sizes or
  // a capped piece size, not a length taken straight from the image.
  Bytes bytes(uint64_t rva, size_t size, const std::string &what) const {
    Bytes b(size);
    f.read(offset(rva, size, what), b.data(), size);
    return b;
  }

  // A NUL-terminated string at rva, inside the one section that holds its
  // first byte; end is set one past its NUL.
  std::string string_at(uint64_t rva, const std::string &what, uint64_t *end) const {
    // Only the first byte is checked here, since the length is not known yet; limit keeps the loop
    // inside the section.
    const Pe_section &s = section(rva, 1, what);
    uint64_t at = s.raw_pointer + (rva - s.virtual_address);
    const uint64_t limit = uint64_t(s.raw_pointer) + s.loaded();
    std::string text;
    char buf[chunk];
    // A string of 5000 characters takes two rounds: the first piece adds 4096 characters, the
    // second finds the NUL at index 904, and end becomes rva + 5001.
    while (at < limit) {
      size_t n = size_t(std::min<uint64_t>(chunk, limit - at));
      f.read(at, buf, n);
      const char *nul = static_cast<const char *>(memchr(buf, 0, n));
      text.append(buf, nul ? size_t(nul - buf) : n);
      if (nul) {
        if (end) *end = rva + text.size() + 1;
        return text;
      }
      // Tested after each piece without a NUL: 256 full pieces are exactly 1 MiB and pass, the
      // 257th throws.
      if (text.size() > max_text) throw Error(what + ": string at " + hex(rva) + " is longer than 1 MiB");
      at += n;
    }
    throw Error(what + ": string at " + hex(rva) + " has no NUL within its section");
  }

  // The list is read in growing pieces: most lists are a few dozen bytes,
  // and the section behind them may hold a module of any size.
  std::vector<Attribute> attrs_at(uint64_t rva, const std::string &what, size_t *used) const {
    // The section must hold at least the four bytes of the tag; how far the list goes is found out
    // by decoding it.
    const Pe_section &s = section(rva, 4, what);
    const uint64_t at = s.raw_pointer + (rva - s.virtual_address);
    const uint64_t avail = uint64_t(s.raw_pointer) + s.loaded() - at;
    // Bounded by the section alone: the loader reads a list of any length.
    const size_t most = size_t(avail);
    // The pieces grow from 4 KiB to 64 KiB to 1 MiB and so on, capped at the rest of the section.
    // Each try reads again from the start of the list.
    for (size_t n = std::min<size_t>(most, chunk);; n = std::min(most, n * 16)) {
      Bytes b(n);
      f.read(at, b.data(), n);
      try {
        return decode_attr_list(b.data(), n, used);
      } catch (const Error &e) {
        // A failure on a short piece may only mean that the piece cut the list off, so it counts
        // only when the piece reached the end of the section.
        if (n < most) continue;
        throw Error(what + ": " + e.what());
      }
    }
  }
};

// Upper-case digits are refused too, because the text is later compared character by character
// with a computed one.
bool is_md5_text(const std::string &s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The buffer must not be empty: n would be 0 and the loop would not advance. verify_digests meets
// this because read_record refuses modules of size 0.
std::string md5_of(const Byte_source &f, uint64_t offset, uint64_t size, Bytes &buffer) {
  Md5_state s;
  md5_init(&s);
  for (uint64_t done = 0; done < size;) {
    size_t n = size_t(std::min<uint64_t>(buffer.size(), size - done));
    f.read(offset + done, buffer.data(), n);
    md5_update(&s, buffer.data(), n);
    done += n;
  }
  uint8_t d[md5_digest_size];
  md5_final(&s, d);
  char text[md5_text_size];
  md5_text(d, text);
  return text;
}

// The name comes from the image, so it is escaped before it goes into a message.
std::string what_record(const Module_record &m) {
  return "record " + std::to_string(m.index) + " ('" + escaped(m.name) + "')";
}

// Every module's MD5 text against its data, several modules at once; the
// first mismatch in record order is reported.
void verify_digests(const Byte_source &f, const std::vector<Module_record> &mods) {
  // One slot for each module lets the threads store results without a lock, as next hands out each
  // index once.
  std::vector<std::string> problems(mods.size());
  std::atomic<size_t> next{0};
  uint32_t largest = 0;
  for (const Module_record &m : mods) largest = std::max(largest, m.size);
  auto work = [&] {
    // No larger than the largest module, so an image of small modules does not cost a full stream
    // buffer in each thread.
    Bytes buffer(std::min<size_t>(stream_buffer_size, largest));
    for (size_t i; (i = next++) < mods.size();) {
      const Module_record &m = mods[i];
      try {
        std::string actual = md5_of(f, m.data_file_offset, m.size, buffer);
        if (actual != m.md5)
          problems[i] = what_record(m) + ": MD5 mismatch: record says " + m.md5 + ", data has " + actual;
      } catch (const Error &e) {
        // An exception that leaves a thread's function ends the whole program, so the text is kept
        // and thrown after the join.
        problems[i] = what_record(m) + ": " + e.what();
      }
    }
  };
  // hardware_concurrency may return 0, hence the lower bound of 1. Without modules the result is
  // 0, and the calling thread's own pass finds nothing to do.
  size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), mods.size(),
                                     max_stream_threads});
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread is the first worker.
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread &t : helpers) t.join();
  for (const std::string &p : problems)
    if (!p.empty()) throw Error(p);
}

// The offsets in a record count from the record's own RVA, not from the header or the image start.
// first is the RVA of record 0; strings_end is raised to the end of the furthest string seen so
// far.
Module_record read_record(const Reader &rd, uint64_t first, unsigned i, uint64_t &strings_end) {
  Module_record m{};
  m.index = i;
  m.record_rva = first + mod_info_size * i;
  std::string what = "record " + std::to_string(i);
  Bytes rec = rd.bytes(m.record_rva, mod_info_size, what);
  if (memcmp(rec.data(), modinfo_mod_magic, magic_size) != 0) throw Error(what + ": no record magic");
  m.flags = le_read64(&rec[mi_flags]);
  m.start_offset = int64_t(le_read64(&rec[mi_start_offset]));
  m.size = le_read32(&rec[mi_size]);
  m.second_size = le_read32(&rec[mi_second_size]);
  auto str = [&](size_t field, const char *name) {
    uint64_t end;
    std::string s = rd.string_at(m.record_rva + le_read64(&rec[field]), what + " " + name, &end);
    strings_end = std::max(strings_end, end);
    return s;
  };
  m.name = str(mi_name_offset, "name");
  m.cmdline = str(mi_cmdline_offset, "command line");
  m.md5_alt = str(mi_md5_alt_offset, "second MD5");
  m.md5 = str(mi_md5_offset, "MD5");
  // From here on the messages can carry the module's name as well as its index.
  what = what_record(m);
  if (m.size == 0) throw Error(what + ": size 0; the loader would stop on it");
  if (m.second_size != m.size) throw Error(what + ": second size differs from the size");
  // The offset is signed, and the unsigned addition wraps as intended: record 0x5000 with offset
  // -0x1000 gives 0x4000.
  m.data_rva = m.record_rva + uint64_t(m.start_offset);
  // Checks the whole data range against one section, so the digest pass can read from this file
  // offset without going through the section table again.
  m.data_file_offset = rd.offset(m.data_rva, m.size, what + " data");
  if (!is_md5_text(m.md5))
    throw Error(what + ": MD5 text '" + escaped(m.md5) + "' is not 32 lower-case hex digits");
  if (m.md5_alt != empty_md5()) throw Error(what + ": second MD5 text is not the digest of empty input");
  // Zero stands for no list. An offset to bytes without the tag also leaves has_attrs false, and
  // the module is read as having no attributes.
  uint64_t ao = le_read64(&rec[mi_attrs_offset]);
  if (ao) {
    m.attrs_rva = m.record_rva + ao;
    Bytes tag = rd.bytes(m.attrs_rva, sizeof attr_tag, what + " attribute list");
    if (memcmp(tag.data(), attr_tag, sizeof attr_tag) == 0) {
      m.has_attrs = true;
      m.attrs = rd.attrs_at(m.attrs_rva, what + " attribute list", &m.attrs_size);
    }
  }
  return m;
}

// What the loader relies on: attribute lists inside the protected area,
// module data apart from each other and from that area.
void check_placement(const Image_contents &c) {
  // The ranges are half-open: two of them overlap when each starts before the other ends. Data
  // from 0x3000 to 0x4000 and a header at 0x4000 only touch, which is accepted.
  const uint64_t h = c.modinfo_offset, strings_end = c.strings_end_rva;
  for (const Module_record &m : c.modules) {
    if (m.has_attrs && (m.attrs_rva < h || m.attrs_rva + m.attrs_size > strings_end))
      throw Error("record " + std::to_string(m.index) + ": attribute list lies outside the module information area");
    if (m.data_rva < strings_end && h < m.data_rva + m.size)
      throw Error("record " + std::to_string(m.index) + ": data overlaps the module information");
    for (const Module_record &o : c.modules)
      if (&o != &m && m.data_rva < o.data_rva + o.size && o.data_rva < m.data_rva + m.size)
        throw Error("records " + std::to_string(m.index) + " and " + std::to_string(o.index) +
                    ": module data overlap");
  }
}

// The boot data digest that the loader's -verify checks, when the image has
// one (images built before it have not): over the same bytes.
void verify_boot_data_digest(const Reader &rd, const Image_contents &c, uint64_t first) {
  const Attribute *stored = nullptr;
  for (const Attribute &a : c.image_attrs)
    if (a.key == boot_data_digest_key) {
      stored = &a;
      break;
    }
  if (!stored) return;
  // The range starts at the module information header and ends with the strings, the records or
  // the attribute lists, whichever reaches furthest.
  uint64_t end = std::max<uint64_t>(c.strings_end_rva, first + mod_info_size * c.modules.size());
  for (const Module_record &m : c.modules)
    if (m.has_attrs) end = std::max<uint64_t>(end, m.attrs_rva + m.attrs_size);
  // In pieces: a damaged offset may stretch the range over a module's data.
  Md5_state md5;
  md5_init(&md5);
  for (uint64_t at = c.modinfo_offset; at < end;) {
    // Each piece of up to 64 KiB passes the section check of its own, so a range that leaves the
    // section ends in an Error.
    Bytes piece = rd.bytes(at, size_t(std::min<uint64_t>(end - at, 1u << 16)), "boot data");
    md5_update(&md5, piece.data(), piece.size());
    at += piece.size();
  }
  uint8_t digest[md5_digest_size];
  md5_final(&md5, digest);
  char found[md5_text_size];
  md5_text(digest, found);
  if (stored->value != found)
    throw Error(std::string("boot data digest mismatch: the image attribute ") + boot_data_digest_key +
                " holds '" + escaped(stored->value) +
                "', the module information header, records, strings and attribute lists have " + found);
}

}  // namespace

Image_contents read_image(const Byte_source &f, bool check_digests) {
  Pe_file p = parse_pe(f);
  Image_contents c{};
  c.info_file_offset = find_image_info(f, p, false);
  Bytes ii(image_info_size);
  f.read(c.info_file_offset, ii.data(), ii.size());
  c.fill_mark = le_read32(&ii[ii_fill_mark]);
  c.image_start = le_read64(&ii[ii_image_start]);
  c.image_end = le_read64(&ii[ii_image_end]);
  c.appended_start = le_read64(&ii[ii_appended_start]);
  c.extra_address = le_read64(&ii[ii_extra_address]);
  c.modinfo_offset = le_read64(&ii[ii_modinfo_offset]);
  c.attrs_offset = le_read64(&ii[ii_attrs_offset]);
  if (c.fill_mark == 0 || c.modinfo_offset == 0)
    throw Error("the image information header is not filled: no boot data in this image");
  // These fields are addresses that include the image base, so their distance from image_start is
  // tested rather than the values themselves.
  if (c.image_end - c.image_start == 0 || c.appended_start - c.image_start == 0)
    throw Error("the image information header has no image end or appended start");
  if (c.modinfo_offset % 8)
    throw Error("the module information header at " + hex(c.modinfo_offset) + " is not 8-byte aligned");

  Reader rd{f, p};
  const uint64_t h = c.modinfo_offset;
  Bytes hdr = rd.bytes(h, mod_header_size, "module information header");
  if (memcmp(hdr.data(), modinfo_hdr_magic, magic_size) != 0)
    throw Error("no module information header magic at " + hex(h));
  const uint32_t n = le_read32(&hdr[mh_module_count]);
  // Checked before the first record is read, so a damaged count cannot drive the loop below.
  if (n > mbi::max_mods)
    throw Error(std::to_string(n) + " modules, more than the loader takes (" + std::to_string(mbi::max_mods) + ")");
  // Relative to the header, as is the command line offset; attrs_offset and modinfo_offset are
  // RVAs in their own right.
  const uint64_t first = h + le_read64(&hdr[mh_first_module_offset]);
  uint64_t strings_end = 0;
  c.loader_cmdline = rd.string_at(h + le_read64(&hdr[mh_cmdline_offset]), "loader command line", &strings_end);
  if (c.attrs_offset) c.image_attrs = rd.attrs_at(c.attrs_offset, "image attribute list", nullptr);
  for (uint32_t i = 0; i < n; ++i) c.modules.push_back(read_record(rd, first, i, strings_end));
  // Final only now that every record has raised it; the two checks that follow read it from c.
  c.strings_end_rva = strings_end;
  check_placement(c);
  verify_boot_data_digest(rd, c, first);
  // Reads the data of all modules, so the cheaper checks get their chance to fail first.
  if (check_digests) verify_digests(f, c.modules);
  return c;
}

// The temporary source lives until the call returns, and the contents hold their own strings and
// lists, so nothing refers to file afterwards.
Image_contents read_image(const Bytes &file) { return read_image(Memory_source(file)); }

// The file member is initialised before the body runs, so the try block covers faults in the
// contents but not a failure to open.
Opened_image::Opened_image(const std::string &path) : file(path, "image") {
  try {
    contents = read_image(file);
  } catch (const Error &e) {
    throw Error(escaped(path) + ": " + e.what());
  }
}

}  // namespace q9image
