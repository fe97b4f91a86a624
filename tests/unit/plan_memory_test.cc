// The planner's memory model behind the loader's range operations: what it
// holds must read back as the board's memory would, bytes left in the image
// file must move without being read, and every access outside its areas
// must be a fault at the first address outside.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "md5.h"
#include "phys_memory.h"
#include "plan_memory.h"

namespace {

using plan::Memory_fault;
using plan::Memory_model;

constexpr uint64_t MiB = 1ull << 20;
// The low area starts at 64 KiB, the lowest address many hosts let a
// process map: the model must not care.
constexpr uint64_t low_first = 0x10000, low_size = 8 * MiB;
constexpr uint64_t high_first = 0x100000000ull, high_size = 4 * MiB;
constexpr uint64_t low_last = low_first + low_size - 1;
constexpr uint64_t high_last = high_first + high_size - 1;

// The image file's bytes: never 0, so that the only NULs are the tests' own.
uint8_t file_byte(uint64_t offset) {
  uint8_t v = uint8_t(offset * 7 + (offset >> 11) + 1);
  return v ? v : 1;
}

class Plan_memory_test : public ::testing::Test {
protected:
  Plan_memory_test() {
    model.add_area(low_first, low_last);
    model.add_area(high_first, high_last);
    model.set_file([this](uint64_t offset, void *to, uint64_t size) {
      file_read += size;
      auto out = static_cast<uint8_t *>(to);
      for (uint64_t i = 0; i < size; ++i) out[i] = file_byte(offset + i);
    });
  }
  ~Plan_memory_test() override { set_phys_memory(nullptr); }

  std::vector<uint8_t> read(uint64_t pa, uint64_t size) {
    std::vector<uint8_t> out(size);
    model.read(out.data(), pa, size);
    return out;
  }

  Memory_model model;
  uint64_t file_read = 0;
};

// The address a fault names, or ~0 when the access did not fault.
template <class Access>
uint64_t fault_of(Access access) {
  try {
    access();
  } catch (Memory_fault const &f) {
    return f.address;
  }
  return ~0ull;
}

TEST_F(Plan_memory_test, EveryOperationFaultsAtTheFirstAddressOutsideItsArea) {
  constexpr uint64_t none = ~0ull;
  struct Case {
    uint64_t pa, size, fault;
  } cases[] = {
      {low_first, 1, none},
      {low_first - 1, 1, low_first - 1},
      {low_first - 1, 2, low_first - 1},
      {low_last, 1, none},
      {low_last, 2, low_last + 1},
      {low_last + 1, 1, low_last + 1},
      {high_first - 1, 1, high_first - 1},
      {high_first, high_size, none},
      {high_first, high_size + 1, high_last + 1},
      {0, 1, 0},
      {~0ull, 2, ~0ull},  // wraps round: never modelled
  };
  uint8_t buffer[16] = {};
  for (Case const &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "pa 0x" << c.pa << " size 0x" << c.size);
    uint64_t n = c.size < sizeof buffer ? c.size : sizeof buffer;
    // Bounded copies: the big case's size is only checked, never copied.
    if (c.size <= sizeof buffer) {
      EXPECT_EQ(fault_of([&] { model.read(buffer, c.pa, n); }), c.fault);
      EXPECT_EQ(fault_of([&] { model.write(c.pa, buffer, n); }), c.fault);
    }
    EXPECT_EQ(fault_of([&] { model.view(c.pa, c.size); }), c.fault);
    EXPECT_EQ(fault_of([&] { model.fill(c.pa, 0, c.size); }), c.fault);
    EXPECT_EQ(fault_of([&] { model.move(c.pa, low_first, std::min(c.size, low_size)); }),
              c.size <= low_size ? c.fault : low_first + low_size);
    EXPECT_EQ(fault_of([&] { model.move(low_first, c.pa, std::min(c.size, low_size)); }),
              c.size <= low_size ? c.fault : low_first + low_size);
  }
}

TEST_F(Plan_memory_test, WrittenBytesReadBackAndTheRestReadsAsZeros) {
  const char text[] = "kernel info page";
  model.write(low_first + 100, text, sizeof text);
  std::vector<uint8_t> got = read(low_first + 96, sizeof text + 8);
  std::vector<uint8_t> want(sizeof text + 8, 0);
  memcpy(want.data() + 4, text, sizeof text);
  EXPECT_EQ(got, want);
  EXPECT_EQ(read(high_first, 64), std::vector<uint8_t>(64, 0));
  // A view shows the same bytes, and a write through it is seen by a read.
  auto v = static_cast<char *>(model.view(low_first + 100, sizeof text));
  EXPECT_STREQ(v, text);
  v[0] = 'K';
  EXPECT_EQ(read(low_first + 100, 1)[0], 'K');
  EXPECT_EQ(model.address_of(v), low_first + 100);
  EXPECT_EQ(model.address_of(v + sizeof text), low_first + 100 + sizeof text);
}

TEST_F(Plan_memory_test, FileBytesAreReadFromTheFileAndStayThereUntilViewed) {
  model.add_file_bytes(low_first + MiB, 4096, 3 * MiB);
  EXPECT_EQ(model.file_bytes(), 3 * MiB);
  std::vector<uint8_t> got = read(low_first + MiB - 2, 6);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, file_byte(4096), file_byte(4097), file_byte(4098),
                                       file_byte(4099)}));
  EXPECT_EQ(model.file_bytes(), 3 * MiB);  // read, not taken in
  EXPECT_EQ(model.committed_bytes(), 0u);
  // A view takes in exactly the bytes it covers.
  auto v = static_cast<uint8_t *>(model.view(low_first + 2 * MiB, 10));
  EXPECT_EQ(v[9], file_byte(4096 + MiB + 9));
  EXPECT_EQ(model.file_bytes(), 3 * MiB - 10);
  // A write over file bytes replaces them.
  uint8_t zero[3] = {};
  model.write(low_first + MiB + 1, zero, sizeof zero);
  EXPECT_EQ(read(low_first + MiB, 5),
            (std::vector<uint8_t>{file_byte(4096), 0, 0, 0, file_byte(4100)}));
  EXPECT_EQ(model.file_bytes(), 3 * MiB - 13);
}

// Moves as the board's memmove does them, over every kind of content
// (never written, written, left in the file), each way and overlapping.
TEST_F(Plan_memory_test, MovesMatchMemmoveWhateverTheContentAndTheOverlap) {
  struct Case {
    const char *what;
    uint64_t src, dest, size;
  } cases[] = {
      {"up over its own source, unaligned", low_first + 0x1234, low_first + 0x1234 + 3 * MiB + 0x10,
       4 * MiB},
      {"down over its own source", low_first + 3 * MiB + 0x800, low_first + 0x100, 4 * MiB + 0x333},
      {"apart, into the other area", low_first + 0x1000, high_first + 0x20, 3 * MiB},
      {"by one byte up", low_first + MiB, low_first + MiB + 1, 2 * MiB},
      {"by one byte down", low_first + MiB + 1, low_first + MiB, 2 * MiB},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Memory_model m;
    m.add_area(low_first, low_last);
    m.add_area(high_first, high_last);
    m.set_file([](uint64_t offset, void *to, uint64_t size) {
      for (uint64_t i = 0; i < size; ++i) static_cast<uint8_t *>(to)[i] = file_byte(offset + i);
    });
    // The board: both areas as plain bytes.
    std::vector<uint8_t> low(low_size, 0), high(high_size, 0);
    auto board = [&](uint64_t pa) {
      return pa >= high_first ? &high[pa - high_first] : &low[pa - low_first];
    };
    // Written bytes in the first MiB of the source and over the target.
    std::vector<uint8_t> written(MiB);
    for (size_t i = 0; i < written.size(); ++i) written[i] = uint8_t(i * 13 + 5);
    m.write(c.src, written.data(), written.size());
    memcpy(board(c.src), written.data(), written.size());
    m.fill(c.dest + c.size - 100, 0xee, 100);
    memset(board(c.dest + c.size - 100), 0xee, 100);
    // File bytes behind a gap never written.
    uint64_t file_at = c.src + MiB + 0x3000, file_size = c.size - MiB - 0x3000 - 0x100;
    m.add_file_bytes(file_at, 0x555, file_size);
    for (uint64_t i = 0; i < file_size; ++i) *board(file_at + i) = file_byte(0x555 + i);

    m.move(c.dest, c.src, c.size);
    memmove(board(c.dest), board(c.src), c.size);

    std::vector<uint8_t> got_low(low_size), got_high(high_size);
    m.read(got_low.data(), low_first, low_size);
    m.read(got_high.data(), high_first, high_size);
    EXPECT_TRUE(got_low == low);
    EXPECT_TRUE(got_high == high);
  }
}

TEST_F(Plan_memory_test, MovedFileBytesAreNotReadAndZerosCommitNothing) {
  model.add_file_bytes(low_first + 0x1000, 0, 5 * MiB);
  model.move(low_first + 0x1000 + 2 * MiB + 0x10, low_first + 0x1000, 5 * MiB);
  model.move(high_first, low_first + 0x1000 + 2 * MiB + 0x10, 4 * MiB);
  EXPECT_EQ(file_read, 0u);
  EXPECT_EQ(model.committed_bytes(), 0u);
  model.fill(low_first, 0, low_size);
  EXPECT_EQ(model.committed_bytes(), 0u);
  EXPECT_EQ(read(high_first + 4 * MiB - 1, 1)[0], file_byte(4 * MiB - 1));
  EXPECT_EQ(file_read, 1u);
  model.fill(low_first + 10, 0xa5, 1);
  EXPECT_GT(model.committed_bytes(), 0u);
  EXPECT_EQ(read(low_first + 9, 3), (std::vector<uint8_t>{0, 0xa5, 0}));
}

TEST_F(Plan_memory_test, AddressesOfPointersNotHandedOutAreRefused) {
  EXPECT_EQ(model.address_of(nullptr), 0u);
  model.view(low_first, 1);
  int own = 0;
  EXPECT_THROW(model.address_of(&own), std::logic_error);
}

// The loader's operations reach the installed model: the ones built on
// reads (compare, search, digest) stream file bytes in pieces.
TEST_F(Plan_memory_test, TheLoadersOperationsGoThroughTheInstalledModel) {
  set_phys_memory(&model);
  uint64_t at = low_first + 0x100;
  uint64_t size = 3 * 65536 + 17;  // over several of the pieces the operations read
  model.add_file_bytes(at, 0, size);
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = file_byte(i);

  char want[md5_text_size], got[md5_text_size];
  md5_text_of(bytes.data(), bytes.size(), want);
  phys_md5_text(at, size, got);
  EXPECT_STREQ(got, want);
  EXPECT_EQ(phys_compare(at, bytes.data(), size), 0);
  bytes[size - 1] ^= 1;
  EXPECT_NE(phys_compare(at, bytes.data(), size), 0);

  // A NUL behind the first pieces is found at its offset; none: the size.
  uint8_t nul = 0;
  phys_write(at + size - 5, &nul, 1);
  EXPECT_EQ(phys_find_byte(at, 0, size), size - 5);
  EXPECT_EQ(phys_find_byte(at + size - 4, 0, 4), 4u);
  EXPECT_EQ(phys_find_byte(at + size - 5, 0, 1), 0u);
  phys_fill(high_first, 0x5a, 3);
  phys_move(high_first + 1, high_first, 3);
  uint8_t out[4];
  phys_read(out, high_first, 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x5a, 0x5a, 0x5a, 0x5a}));
  EXPECT_EQ(phys_address_of(phys_view(high_first + 2, 1)), high_first + 2);
  EXPECT_EQ(fault_of([&] { phys_view(high_last, 2); }), high_last + 1);
}

}  // namespace
