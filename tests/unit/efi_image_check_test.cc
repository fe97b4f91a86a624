// The check at the loader's entry that the firmware loaded all of it: PE
// headers whose sections cut the linked code or data, headers that do not fit
// in front of the code, and loaded-image records shorter than the link, each
// against the bound it must hold (one byte inside, one outside).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_image_check.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/include/pe_layout.h"

namespace {

const std::u16string incomplete =
    u"bootstrap: image incomplete: the firmware loaded less than the image needs\r\n";

// The layout of the built loader: the header page, the code, the data.
constexpr uint64_t headers_end = 0x1000, data_begin = 0x16000, data_end = 0x1d000;
constexpr Linked_image linked = {headers_end, {headers_end, data_begin}, {data_begin, data_end}};
constexpr uint32_t signature_at = 0x40;
constexpr uint16_t optional_size = 0xa0;

// The headers as the start-up stub writes them, in the image's first page.
class Image_headers {
public:
  Image_headers() : bytes(headers_end) { place(signature_at, 2); }

  // The signature, the COFF header and a section table of count entries
  // (code, then data) at offset at.
  void place(uint32_t at, uint16_t count) {
    std::fill(bytes.begin(), bytes.end(), 0);
    bytes[0] = 'M', bytes[1] = 'Z';
    le_write32(&bytes[pe_layout::dos_pe_offset], at);
    le_write32(&bytes[at], pe_layout::signature);
    le_write16(&bytes[coff() + pe_layout::coff_section_count], count);
    le_write16(&bytes[coff() + pe_layout::coff_optional_size], optional_size);
    if (count > 0) set_section(0, headers_end, data_begin - headers_end, data_begin - headers_end);
    if (count > 1) set_section(1, data_begin, data_end - data_begin, data_end - data_begin);
  }
  void set_section(unsigned i, uint32_t rva, uint32_t virtual_size, uint32_t raw_size) {
    le_write32(section(i) + pe_layout::section_rva, rva);
    le_write32(section(i) + pe_layout::section_virtual_size, virtual_size);
    le_write32(section(i) + pe_layout::section_raw_size, raw_size);
  }
  void add(unsigned i, size_t field, int32_t delta) {
    le_write32(section(i) + field, le_read32(section(i) + field) + uint32_t(delta));
  }
  unsigned char *section(unsigned i) {
    uint32_t at = le_read32(&bytes[pe_layout::dos_pe_offset]);
    return &bytes[at + pe_layout::signature_size + pe_layout::coff_header_size + optional_size + i * pe_layout::section_header_size];
  }
  size_t coff() const { return le_read32(&bytes[pe_layout::dos_pe_offset]) + pe_layout::signature_size; }

  std::vector<unsigned char> bytes;
};

// The furthest the signature may lie: the section table then ends on the
// last byte of the header page.
constexpr uint32_t last_signature_at =
    headers_end - 2 * pe_layout::section_header_size - optional_size - pe_layout::coff_header_size - pe_layout::signature_size;

struct Header_case {
  const char *name;
  std::function<void(Image_headers &)> change;
  bool whole;
};

const std::vector<Header_case> header_cases = {
    {"as built", [](Image_headers &) {}, true},
    {"data virtual size one byte short", [](Image_headers &h) { h.add(1, pe_layout::section_virtual_size, -1); }, false},
    {"data virtual size a page short", [](Image_headers &h) { h.add(1, pe_layout::section_virtual_size, -0x1000); },
     false},
    {"data virtual size one byte over", [](Image_headers &h) { h.add(1, pe_layout::section_virtual_size, 1); }, true},
    {"data raw size one byte short", [](Image_headers &h) { h.add(1, pe_layout::section_raw_size, -1); }, false},
    {"data raw size one byte over", [](Image_headers &h) { h.add(1, pe_layout::section_raw_size, 1); }, true},
    {"code virtual size one byte short", [](Image_headers &h) { h.add(0, pe_layout::section_virtual_size, -1); }, false},
    {"code raw size one byte short", [](Image_headers &h) { h.add(0, pe_layout::section_raw_size, -1); }, false},
    {"data section one byte late", [](Image_headers &h) { h.add(1, pe_layout::section_rva, 1); }, false},
    {"data section one byte early and one longer",
     [](Image_headers &h) {
       h.add(1, pe_layout::section_rva, -1);
       h.add(1, pe_layout::section_virtual_size, 1);
       h.add(1, pe_layout::section_raw_size, 1);
     },
     true},
    {"data section one byte early, its end one short", [](Image_headers &h) { h.add(1, pe_layout::section_rva, -1); },
     false},
    {"one section for code and data",
     [](Image_headers &h) {
       h.place(signature_at, 1);
       h.set_section(0, headers_end, data_end - headers_end, data_end - headers_end);
     },
     true},
    {"the data section left out", [](Image_headers &h) { h.place(signature_at, 1); }, false},
    {"no sections", [](Image_headers &h) { h.place(signature_at, 0); }, false},
    {"sections in the other order",
     [](Image_headers &h) {
       h.set_section(0, data_begin, data_end - data_begin, data_end - data_begin);
       h.set_section(1, headers_end, data_begin - headers_end, data_begin - headers_end);
     },
     true},
    {"section table ends on the header page's last byte",
     [](Image_headers &h) { h.place(last_signature_at, 2); }, true},
    {"section table one byte past the header page",
     [](Image_headers &h) { h.place(last_signature_at + 1, 2); }, false},
    {"section count one above the table's room",
     [](Image_headers &h) {
       h.place(last_signature_at, 2);
       le_write16(&h.bytes[h.coff() + pe_layout::coff_section_count], 3);
     },
     false},
    {"signature offset far out",
     [](Image_headers &h) { le_write32(&h.bytes[pe_layout::dos_pe_offset], 0xffffffff); }, false},
    {"optional header size far out",
     [](Image_headers &h) { le_write16(&h.bytes[h.coff() + pe_layout::coff_optional_size], 0xffff); }, false},
    {"signature damaged", [](Image_headers &h) { h.bytes[signature_at + 1] ^= 1; }, false},
    {"sizes at their largest",
     [](Image_headers &h) {
       h.set_section(1, data_begin, 0xffffffff, 0xffffffff);
     },
     true},
};

class Efi_image_check_test : public ::testing::Test {
protected:
  EFI_STATUS check() {
    return efi_check_image_loaded(base(), linked, fw.image_handle, &fw.system_table);
  }
  const unsigned char *base() const { return headers.bytes.data(); }
  EFI_PHYSICAL_ADDRESS base_address() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(base()); }
  void expect_verdict(EFI_STATUS status, bool whole) {
    if (whole) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_TRUE(fw.output_strings.empty());
    } else {
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_EQ(fw.output_strings, std::vector<std::u16string>{incomplete});
    }
  }

  Fake_firmware fw;
  Image_headers headers;
};

TEST_F(Efi_image_check_test, HeadersMustNameSectionsThatCoverTheLinkedCodeAndData) {
  for (const Header_case &c : header_cases) {
    SCOPED_TRACE(c.name);
    Fake_firmware firmware;
    headers = Image_headers();
    c.change(headers);
    firmware.give_loaded_image(base_address(), data_end);
    EXPECT_EQ(pe_sections_cover(base(), linked), c.whole);
    EFI_STATUS status = efi_check_image_loaded(base(), linked, firmware.image_handle, &firmware.system_table);
    if (c.whole) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_TRUE(firmware.output_strings.empty());
    } else {
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_EQ(firmware.output_strings, std::vector<std::u16string>{incomplete});
    }
  }
}

TEST_F(Efi_image_check_test, LoadedImageRecordMustHoldTheImageToItsLinkedEnd) {
  struct Case {
    const char *name;
    int64_t base_delta;  // of the record's base from the image's
    int64_t size_delta;  // of the record's size from the linked end
    bool whole;
  };
  const Case cases[] = {
      {"up to the linked end", 0, 0, true},
      {"one byte short", 0, -1, false},
      {"a page more (boot data behind)", 0, 0x1000, true},
      {"beginning one byte above the image", 1, 1, false},
      {"beginning one byte below, ending on the linked end", -1, 1, true},
      {"beginning one byte below, ending one short", -1, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fake_firmware firmware;
    EFI_PHYSICAL_ADDRESS first = base_address() + uint64_t(c.base_delta);
    uint64_t size = data_end + uint64_t(c.size_delta);
    firmware.give_loaded_image(first, size);
    EXPECT_EQ(loaded_record_covers(firmware.loaded_image, base(), linked), c.whole);
    EFI_STATUS status = efi_check_image_loaded(base(), linked, firmware.image_handle, &firmware.system_table);
    EXPECT_EQ(status, c.whole ? EFI_SUCCESS : EFI_LOAD_ERROR);
    EXPECT_EQ(firmware.output_strings.size(), c.whole ? 0u : 1u);
  }
}

TEST_F(Efi_image_check_test, RecordAtTheTopOfTheAddressSpaceDoesNotWrapRound) {
  EFI_LOADED_IMAGE record{};
  record.ImageBase = reinterpret_cast<VOID *>(base_address());
  record.ImageSize = ~0ull;  // would wrap round when added to the base
  EXPECT_TRUE(loaded_record_covers(record, base(), linked));
  record.ImageBase = reinterpret_cast<VOID *>(~0ull);
  EXPECT_FALSE(loaded_record_covers(record, base(), linked));
}

TEST_F(Efi_image_check_test, WithoutARecordTheHeadersDecide) {
  // The fake firmware keeps no record (size 0): HandleProtocol refuses.
  expect_verdict(check(), true);
  EXPECT_EQ(fw.calls, std::vector<std::string>{"HandleProtocol"});
  headers.add(1, pe_layout::section_virtual_size, -1);
  expect_verdict(check(), false);
}

TEST_F(Efi_image_check_test, RefusalSaysOneLineAndCallsNothingElse) {
  fw.give_loaded_image(base_address(), data_end - 1);
  expect_verdict(check(), false);
  EXPECT_EQ(fw.calls, (std::vector<std::string>{"HandleProtocol", "OutputString"}));
  ASSERT_EQ(fw.output_strings.size(), 1u);
  EXPECT_EQ(fw.output_strings[0].find(u'\n'), fw.output_strings[0].size() - 1);
}

}  // namespace
