// The boot data's checks at their edges: a string of the boot data whose
// ending NUL is the loaded image's last byte is taken, one whose NUL lies one
// byte behind it is refused; the image information header's image_end must
// lie behind the loader's code start, one byte behind is enough.
#include <string.h>

#include <string>
#include <vector>

#include "boot_image_fixture.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "support/elf_builder.h"

using namespace boot_image;

namespace {

constexpr unsigned long Image_at = 0x100000;

class Boot_image_bounds_test : public Boot_image_test {
protected:
  void place_standard() {
    place({module_input(Mod_kernel, "kernel.elf", 0x2345), module_input(Mod_pager0, "pager.elf", 0x100),
           module_input(Mod_roottask, "roottask.elf", 0x1000)},
          Image_at);
  }
  unsigned char *header() { return image() + info_field(ii_modinfo_offset); }
  unsigned char *record(unsigned i) {
    return header() + le_read64(header() + mh_first_module_offset) + mod_info_size * i;
  }
  unsigned char *loaded_end() { return image() + image_file.size(); }
};

TEST_F(Boot_image_bounds_test, AStringMayEndOnTheLoadedImagesLastByteButNotBehindIt) {
  struct Case {
    const char *what;  // as the message names it
    long record;       // -1: the header's loader command line
    size_t field;
  } cases[] = {
      {"loader command line", -1, mh_cmdline_offset},
      {"name", 1, mi_name_offset},
      {"command line", 2, mi_cmdline_offset},
      {"MD5 text", 0, mi_md5_offset},
  };
  for (auto const &c : cases) {
    for (bool nul_inside : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (nul_inside ? ": NUL on the last byte" : ": NUL one past"));
      reset();
      fake_loader_image = saved_loader_image;
      place_standard();
      // "xy" and its NUL at the image's end, or "xyz" with the NUL behind it.
      unsigned char *s = loaded_end() - 3;
      memcpy(s, nul_inside ? "xy" : "xyz", nul_inside ? 3 : 4);
      unsigned char *base = c.record < 0 ? header() : record(unsigned(c.record));
      le_write64(base + c.field, uint64_t(s - base));
      clear_output();
      if (nul_inside) {
        init_modules_infos(*current_platform);
        EXPECT_EQ(output().find("Damaged"), std::string::npos) << output();
      } else {
        EXPECT_REBOOT(init_modules_infos(*current_platform));
        std::string part = c.record < 0 ? std::string(c.what)
                                        : "module record " + std::to_string(c.record) + ": " + c.what;
        EXPECT_EQ(output(), crlf("  loaded image: [" + hex(arena.addr(Image_at)) + "-" +
                                 hex(reinterpret_cast<unsigned long>(loaded_end())) + ")\n") +
                                panic_text("Damaged boot image: " + part + " not inside the loaded image"));
      }
    }
  }
}

TEST_F(Boot_image_bounds_test, ImageEndMustLieBehindTheLoadersCodeStart) {
  struct Case {
    long code_start_behind_end;  // code start = image_end - this
    bool taken;
  } cases[] = {{1, true}, {0, false}, {-1, false}, {0x1000, true}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.code_start_behind_end);
    reset();
    fake_loader_image = saved_loader_image;
    // image_end as the start-up step moves it to where the image lies.
    place_standard();
    init_modules_infos(*current_platform);
    unsigned long end = image_end();
    reset();
    place_standard();
    fake_loader_image.code_start = end - c.code_start_behind_end;
    clear_output();
    if (c.taken) {
      init_modules_infos(*current_platform);
      EXPECT_EQ(output().find("Damaged"), std::string::npos) << output();
    } else {
      EXPECT_REBOOT(init_modules_infos(*current_platform));
      EXPECT_EQ(output(), panic_text("Damaged boot image: image information header: image_end 0x" + hex(end) +
                                     " is not behind the loader's code at 0x" +
                                     hex(end - c.code_start_behind_end)));
    }
  }
}

}  // namespace
