// The image tool's writer and reader. The writer plans the layout from the
// modules' sizes, copies each module through a bounded buffer on several
// threads and writes the head last: the file must be the same, byte for
// byte, whether the modules come from memory or from files and whether the
// image goes to memory or to a file, and its PE checksum, summed in pieces,
// must be the one of the whole file. The reader must refuse a PE file whose
// sections overlap or lie outside it instead of reading past its buffers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/md5.h"
#include "support/synthetic_loader.h"
#include "tools/image-tool/image_reader.h"
#include "tools/image-tool/image_writer.h"
#include "tools/image-tool/pe_file.h"
#include "tools/image-tool/unfilled_loader.h"

namespace {

using q9image::Bytes;
namespace pe = q9image::pe;

Bytes module_data(unsigned seed, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t((seed * 131 + i * 7 + 3) % 253);
  return b;
}

q9image::Build_request request(const std::vector<size_t> &sizes) {
  q9image::Build_request r;
  r.loader = synthetic_loader();
  for (size_t i = 0; i < sizes.size(); ++i) {
    q9image::Module_input m;
    m.type = i == 0 ? boot_image::Mod_kernel : boot_image::Mod_plain;
    m.name = "mod" + std::to_string(i);
    m.data = module_data(unsigned(i), sizes[i]);
    r.modules.push_back(m);
  }
  return r;
}

// A scratch file that goes away with the test.
struct Temp_file {
  std::string path;
  Temp_file() {
    char name[] = "/tmp/q9image-test-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path = name;
  }
  ~Temp_file() { unlink(path.c_str()); }
  void write(const Bytes &b) const {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
  }
  Bytes read() const {
    FILE *f = fopen(path.c_str(), "rb");
    Bytes b;
    if (!f) return b;
    for (int c; (c = fgetc(f)) != EOF;) b.push_back(uint8_t(c));
    fclose(f);
    return b;
  }
};

// The checksum over the whole file at once, the way a PE loader checks it.
uint32_t whole_file_checksum(const Bytes &f, size_t field) {
  uint64_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    if (i == field || i == field + 2) continue;
    sum += f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint32_t(((sum & 0xffff) + (sum >> 16)) + f.size());
}

TEST(Image_write, FileAndMemoryGiveTheSameBytes) {
  struct Case {
    const char *what;
    std::vector<size_t> sizes;
    bool checksum;
  } cases[] = {
      {"one page-sized module", {4096}, false},
      {"sizes off the page size", {1, 4097, 12345}, false},
      {"a last module ending one byte short of a page", {300, 8191}, false},
      {"modules larger than the copy buffer", {(1 << 20) + 3, 5, (2 << 20) + 1}, false},
      {"a loader with a PE checksum, odd sizes", {(1 << 20) + 1, 3, 4095}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    q9image::Build_request r = request(c.sizes);
    size_t field = q9image::parse_pe(r.loader).checksum_offset();
    if (c.checksum) le_write32(&r.loader[field], 1);
    Bytes assembled = q9image::build_image(r).image;

    std::vector<std::unique_ptr<Temp_file>> inputs;
    for (q9image::Module_input &m : r.modules) {
      inputs.emplace_back(new Temp_file);
      inputs.back()->write(m.data);
      m.source = std::make_shared<q9image::File_source>(inputs.back()->path, "module");
      m.data.clear();
    }
    Temp_file out;
    {
      FILE *f = fopen(out.path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      q9image::File_sink sink(fileno(f), out.path);
      q9image::write_image(r, sink);
      fclose(f);
    }
    Bytes streamed = out.read();
    ASSERT_EQ(streamed.size(), assembled.size());
    EXPECT_TRUE(streamed == assembled);
    if (c.checksum) {
      EXPECT_EQ(le_read32(&streamed[field]), whole_file_checksum(streamed, field));
    }
    q9image::Image_contents contents = q9image::read_image(q9image::File_source(out.path, "image"));
    ASSERT_EQ(contents.modules.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(contents.modules[i].size, c.sizes[i]);
    }
  }
}

TEST(Image_write, BadInputWritesNothing) {
  q9image::Build_request r = request({100});
  r.modules[0].type = boot_image::Mod_plain;  // no kernel
  Bytes out;
  q9image::Memory_sink sink(out);
  EXPECT_THROW(q9image::write_image(r, sink), q9image::Error);
  EXPECT_TRUE(out.empty());
}

// The boot data digest: the first image attribute, the MD5 of the bytes from
// the module information header to one past the last string (the reader's
// own reckoning), for images with and without modules and attributes.
TEST(Image_write, StoresTheBootDataDigestFirstAmongTheImageAttributes) {
  struct Case {
    const char *what;
    std::vector<size_t> sizes;
    bool attrs;
  };
  const Case cases[] = {{"one module", {0x1000}, false}, {"three with attributes", {0x1801, 7, 0x2000}, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    q9image::Build_request r = request(c.sizes);
    r.image_attrs = {{"q9i:PT", "zynqmp"}, {"q9i:uefi", "y"}};
    if (c.attrs) r.modules[1].attrs = {{"nodes", "0"}, {"k", std::string(300, 'v')}};
    const Bytes image = q9image::build_image(r).image;
    const q9image::Image_contents contents = q9image::read_image(image);
    ASSERT_EQ(contents.image_attrs.size(), 3u);
    EXPECT_EQ(contents.image_attrs[0].key, boot_image::boot_data_digest_key);
    EXPECT_EQ(contents.image_attrs[1].key, "q9i:PT");

    const std::string magic(boot_image::modinfo_hdr_magic, boot_image::magic_size);
    const size_t header = std::string(image.begin(), image.end()).find(magic);
    ASSERT_NE(header, std::string::npos);
    const size_t end = header + size_t(contents.strings_end_rva - contents.modinfo_offset);
    char text[md5_text_size];
    md5_text_of(&image[header], end - header, text);
    EXPECT_EQ(contents.image_attrs[0].value, text);
  }
}

// The reader checks the digest as the loader's -verify does: a changed name
// is refused, and an image without the digest (built before it) is read.
TEST(Image_read, ChecksTheBootDataDigestWhenTheImageHasOne) {
  q9image::Build_request r = request({0x1000, 0x10});
  r.modules[1].attrs = {{"nodes", "0"}};
  const Bytes good = q9image::build_image(r).image;
  const std::string text(good.begin(), good.end());
  const size_t name = text.find(std::string("mod1\0", 5));
  const size_t key = text.find(boot_image::boot_data_digest_key);
  ASSERT_NE(name, std::string::npos);
  ASSERT_NE(key, std::string::npos);

  Bytes damaged = good;
  damaged[name + 3] = '2';
  try {
    q9image::read_image(damaged);
    ADD_FAILURE() << "read";
  } catch (const q9image::Error &e) {
    EXPECT_EQ(std::string(e.what()).rfind("boot data digest mismatch: the image attribute q9i:BDmd5 holds '", 0), 0u)
        << e.what();
  }
  Bytes older = damaged;
  older[key + 4] = 'X';  // no digest to check: the name is read as it is
  EXPECT_EQ(q9image::read_image(older).modules[1].name, "mod2");
}

// The digest is the tool's own: a request that brings one is refused.
TEST(Image_write, RefusesARequestThatBringsItsOwnBootDataDigest) {
  q9image::Build_request r = request({100});
  r.image_attrs = {{boot_image::boot_data_digest_key, std::string(32, '0')}};
  try {
    q9image::build_image(r);
    ADD_FAILURE() << "built";
  } catch (const q9image::Error &e) {
    EXPECT_STREQ(e.what(), "the image attribute q9i:BDmd5 is q9image's own");
  }
}

// Changes to the PE headers of a built image, each of which the reader must
// refuse with an Error naming the fault.
// The loader taken back out of an image builds that image again, with an
// .sbat section and with a PE checksum too.
TEST(Image_write, TheLoaderTakenOutOfAnImageBuildsItAgain) {
  struct Case {
    const char *what;
    bool sbat, checksum;
  } cases[] = {{"plain", false, false}, {"with .sbat", true, false}, {"with a PE checksum", false, true},
               {"with both", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    q9image::Build_request r = request({5000, 1, 4096});
    if (c.sbat) r.sbat = Bytes{'s', 'b', 'a', 't', ',', '1', '\n'};
    if (c.checksum) le_write32(&r.loader[q9image::parse_pe(r.loader).checksum_offset()], 1);
    const Bytes image = q9image::build_image(r).image;
    q9image::Memory_source source(image);
    q9image::Unfilled_loader u = q9image::unfilled_loader(source, q9image::read_image(source));
    EXPECT_EQ(u.sbat, r.sbat);
    EXPECT_FALSE(u.signed_image);
    r.loader = u.loader;
    r.sbat = u.sbat;
    EXPECT_EQ(q9image::build_image(r).image, image);
  }
}

// Module files are read, not mapped: a file cut short after it was opened
// is an error; a mapping would end the tool with SIGBUS here.
TEST(Image_read, AFileThatShrinksWhileItIsReadIsAnError) {
  Temp_file f;
  f.write(module_data(1, (3 << 20) + 5));
  q9image::File_source source(f.path, "module");
  ASSERT_EQ(truncate(f.path.c_str(), 100), 0);
  try {
    q9image::Source_copy copy(source);
    FAIL() << "no error";
  } catch (const q9image::Error &e) {
    EXPECT_NE(std::string(e.what()).find("the file became shorter while it was read"), std::string::npos) << e.what();
  }
}

TEST(Image_read, RefusesDamagedPeHeaders) {
  const Bytes good = q9image::build_image(request({5000, 70})).image;
  const q9image::Pe_file p = q9image::parse_pe(good);
  const size_t section = p.sections[0].header_offset, opt = p.optional_header;
  const size_t second = section + pe::section_entry;
  struct Case {
    const char *what;
    const char *message;
    void (*change)(Bytes &, size_t section, size_t second, size_t opt);
  } cases[] = {
      // Once a heap overflow in the listing: a first section over the data
      // section in memory with only 512 bytes from the file; the strings'
      // offsets came from the data section, the end of the search from it.
      {"a section over the data section in memory", "overlap",
       [](Bytes &f, size_t s, size_t s2, size_t) {
         memmove(&f[s2], &f[s], pe::section_entry);
         memset(&f[s], 0, pe::section_entry);
         memcpy(&f[s], ".ovl", 4);
         le_write32(&f[s + pe::s_virtual_size], le_read32(&f[s2 + pe::s_virtual_size]));
         le_write32(&f[s + pe::s_virtual_address], le_read32(&f[s2 + pe::s_virtual_address]));
         le_write32(&f[s + pe::s_raw_size], 0x200);
         le_write16(&f[0x40 + pe::n_sections], 2);
       }},
      {"section bytes beyond the end of the file", "do not lie in the file",
       [](Bytes &f, size_t, size_t, size_t) { f.resize(f.size() / 2); }},
      {"a section alignment of 2 GiB", "section alignment",
       [](Bytes &f, size_t, size_t, size_t o) { le_write32(&f[o + pe::opt_section_alignment], 0x80000000u); }},
      {"a file alignment that is not a power of two", "file alignment",
       [](Bytes &f, size_t, size_t, size_t o) { le_write32(&f[o + pe::opt_file_alignment], 0x300); }},
      {"an image size below the section's end", "beyond the image size",
       [](Bytes &f, size_t, size_t, size_t o) { le_write32(&f[o + pe::opt_size_of_image], 0x1000); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = good;
    c.change(f, section, second, opt);
    try {
      q9image::read_image(f);
      ADD_FAILURE() << "accepted";
    } catch (const q9image::Error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace

namespace {

// The synthetic loader with a platform tag holding name (16 bytes, as
// given) at offset at of its last section.
Bytes tagged_loader(const char (&name)[boot_image::platform_tag_name_size], size_t at = 0x400) {
  Bytes loader = synthetic_loader();
  q9image::Pe_file p = q9image::parse_pe(loader);
  size_t off = p.sections.back().raw_pointer + at;
  memcpy(&loader[off], boot_image::platform_tag_magic, boot_image::platform_tag_magic_size);
  memcpy(&loader[off + boot_image::platform_tag_magic_size], name, sizeof name);
  return loader;
}

TEST(Loader_platform, ThePlatformTagNamesThePlatformAndAnUntaggedLoaderIsTheZynqmpOne) {
  Bytes plain = synthetic_loader();
  EXPECT_EQ(q9image::loader_platform_name(plain, q9image::parse_pe(plain)), "zynqmp");
  const char generic[16] = "generic";
  Bytes tagged = tagged_loader(generic);
  EXPECT_EQ(q9image::loader_platform_name(tagged, q9image::parse_pe(tagged)), "generic");
  const char longest[16] = "abcdefghijklmno";
  tagged = tagged_loader(longest);
  EXPECT_EQ(q9image::loader_platform_name(tagged, q9image::parse_pe(tagged)), "abcdefghijklmno");
}

TEST(Loader_platform, ADamagedOrRepeatedTagIsAnError) {
  struct Case {
    const char *what;
    char name[16];
  };
  const Case cases[] = {
      {"empty", {}},
      {"no NUL in its 16 bytes", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}},
      {"a blank", {'a', ' ', 'b'}},
      {"a control byte", {'a', '\n'}},
  };
  for (const Case &c : cases) {
    Bytes loader = tagged_loader(c.name);
    EXPECT_THROW(q9image::loader_platform_name(loader, q9image::parse_pe(loader)), q9image::Error) << c.what;
  }
  const char generic[16] = "generic";
  Bytes twice = tagged_loader(generic);
  q9image::Pe_file p = q9image::parse_pe(twice);
  size_t first = p.sections.back().raw_pointer + 0x400;
  memcpy(&twice[first + 0x100], &twice[first], boot_image::platform_tag_size);
  try {
    q9image::loader_platform_name(twice, p);
    ADD_FAILURE() << "two tags accepted";
  } catch (const q9image::Error &e) {
    EXPECT_NE(std::string(e.what()).find("occurs 2 times"), std::string::npos) << e.what();
  }
}

}  // namespace
