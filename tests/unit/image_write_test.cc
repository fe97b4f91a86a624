// The image tool writes an image piece by piece (head, then each module's
// data and its padding) instead of assembling it in memory: the file must be
// the same, byte for byte, as the assembled image.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/image-tool/image_format_lib.h"

namespace {

using q9image::Bytes;

Bytes module_data(unsigned seed, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t((seed * 131 + i * 7 + 3) % 253);
  return b;
}

q9image::Build_request request(const std::vector<size_t> &sizes) {
  q9image::Build_request r;
  r.loader = q9image::synthetic_loader();
  for (size_t i = 0; i < sizes.size(); ++i) {
    q9image::Module_input m;
    m.type = i == 0 ? 1 : 0;
    m.name = "mod" + std::to_string(i);
    m.data = module_data(unsigned(i), sizes[i]);
    r.modules.push_back(m);
  }
  return r;
}

Bytes written(const q9image::Build_request &r) {
  FILE *f = tmpfile();
  EXPECT_NE(f, nullptr);
  q9image::write_image(r, f);
  Bytes out(size_t(ftell(f)));
  rewind(f);
  EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
  fclose(f);
  return out;
}

TEST(Image_write, SameBytesAsTheAssembledImage) {
  struct Case {
    const char *what;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one page-sized module", {4096}},
      {"sizes off the page size", {1, 4097, 12345}},
      {"a last module ending one byte short of a page", {300, 8191}},
      {"a module larger than the writer's zero buffer", {70000, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    q9image::Build_request r = request(c.sizes);
    Bytes assembled = q9image::build_image(r).image;
    Bytes streamed = written(r);
    ASSERT_EQ(streamed.size(), assembled.size());
    EXPECT_TRUE(streamed == assembled);
  }
}

TEST(Image_write, BadInputWritesNothing) {
  q9image::Build_request r = request({100});
  r.modules[0].type = 0;  // no kernel
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_THROW(q9image::write_image(r, f), q9image::Error);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
}

}  // namespace
