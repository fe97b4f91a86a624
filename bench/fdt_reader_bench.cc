// The devicetree reader on the host: how its time grows with the tree's
// size, for three shapes of tree from 64 KiB to 16 MiB. Each tree is read as
// the loader reads one: fdt_find_console (open's one pass, then a console
// lookup that visits every node, the UART being last and /chosen absent)
// and fdt_psci_method (its own pass). Prints a Markdown table of
// nanoseconds per KiB of tree: a reader linear in the size whatever the
// shape shows about the same figure in every column. A figure, not a test.
//
//   fdt_reader_bench [--quick]     (--quick: up to 1 MiB)
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fdt.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "tests/unit/support/fdt_builder.h"

namespace {

constexpr size_t KiB = 1024;
constexpr unsigned node_room = Fdt::max_nodes - 2;  // beside the root and the UART

void uart(Fdt_builder &b) {
  b.begin("serial@9000000").str("compatible", "arm,pl011").cells("reg", {0x09000000, 0x1000}).end();
}

// Properties of 64 bytes until a node holds about bytes.
void fill(Fdt_builder &b, size_t bytes) {
  static const Fdt_bytes value(64, 0x5a);
  b.str("compatible", "vendor,block");
  for (size_t have = 40; have < bytes; have += 76) b.prop("vendor,data", value);
}

size_t nodes_for(size_t size) { return std::min<size_t>(node_room, std::max<size_t>(size / 256, 16)); }

// The root and its children, side by side.
Fdt_bytes flat(size_t size) {
  size_t nodes = nodes_for(size);
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  for (size_t i = 0; i < nodes; ++i) {
    b.begin("dev@" + std::to_string(i));
    fill(b, size / nodes);
    b.end();
  }
  uart(b);
  return b.end().build();
}

// Chains as deep as the reader allows, one beside the other.
Fdt_bytes deep(size_t size) {
  size_t nodes = nodes_for(size), depth = Fdt::max_depth;
  Fdt_builder b;
  b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
  for (size_t done = 0; done < nodes;) {
    size_t chain = std::min(depth, nodes - done);
    for (size_t i = 0; i < chain; ++i) {
      b.begin("bus@" + std::to_string(done + i)).cells("#address-cells", {1}).cells("#size-cells", {1});
      b.prop("ranges", {});
      fill(b, size / nodes);
    }
    for (size_t i = 0; i < chain; ++i) b.end();
    done += chain;
  }
  uart(b);
  return b.end().build();
}

// Half the tree one name ("compatible" and a long tail), the other half the
// root's properties that all name it.
Fdt_bytes overlong(size_t size) {
  size_t count = size / 2 / 12;
  Fdt_builder b;
  b.begin("");
  for (size_t i = 0; i < count; ++i) b.prop("x", {});
  b.cells("#address-cells", {1}).cells("#size-cells", {1});
  uart(b);
  Fdt_bytes blob = b.end().build();
  size_t s = get_be32(blob, fdt::off_struct), str = get_be32(blob, fdt::off_strings);
  for (size_t i = 0, at = s + 8; i < count; ++i, at += 12) put_be32(blob, at + 8, 0);
  // The other names follow the overlong one.
  std::string name = "compatible" + std::string(size / 2, 'x');
  std::string strings(blob.begin() + str, blob.end());
  size_t shift = name.size() + 1;
  for (size_t at = s + 8 + 12 * count; at < str - 4;) {
    uint32_t kind = get_be32(blob, at);
    if (kind == fdt::prop) {
      put_be32(blob, at + 8, uint32_t(get_be32(blob, at + 8) + shift));
      at += 12 + ((get_be32(blob, at + 4) + 3) & ~3u);
    } else if (kind == fdt::begin_node) {
      at += 4;
      while (blob[at + 3]) at += 4;
      at += 4;
    } else {
      at += 4;
    }
  }
  blob.resize(str);
  blob.insert(blob.end(), name.begin(), name.end());
  blob.push_back(0);
  blob.insert(blob.end(), strings.begin(), strings.end());
  put_be32(blob, fdt::off_size_strings, uint32_t(blob.size() - str));
  put_be32(blob, fdt::off_totalsize, uint32_t(blob.size()));
  return blob;
}

// The best of five runs, each repeating the reads for at least 20 ms.
double ns_per_read(const Fdt_bytes &tree) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    unsigned reads = 0;
    double ns;
    do {
      Uart_desc d;
      const char *why = nullptr;
      if (!fdt_find_console(tree.data(), tree.size(), &d, &why) || d.base != 0x09000000) {
        fprintf(stderr, "fdt_reader_bench: the console was not found: %s\n", why ? why : "");
        exit(1);
      }
      fdt_psci_method(tree.data(), tree.size());
      ++reads;
      ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    } while (ns < 20e6);
    best = std::min(best, ns / reads);
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  std::vector<size_t> sizes = {64 * KiB, 256 * KiB, 1024 * KiB};
  if (!quick) sizes.insert(sizes.end(), {4096 * KiB, 16384 * KiB - 4 * KiB});
  const struct {
    const char *name;
    Fdt_bytes (*make)(size_t);
  } shapes[] = {
      {"flat: the root's children", flat},
      {"deep: chains 32 nodes deep", deep},
      {"one overlong name, the root's properties all naming it", overlong},
  };
  printf("| Tree | Nodes at the largest |");
  for (size_t s : sizes) printf(" %zu KiB |", (s + KiB / 2) / KiB);
  printf("\n|---|---:|");
  for (size_t i = 0; i < sizes.size(); ++i) printf("---:|");
  printf("\n");
  for (const auto &shape : shapes) {
    std::vector<double> per_kib;
    unsigned nodes = 0;
    for (size_t s : sizes) {
      Fdt_bytes tree = shape.make(s);
      Fdt t;
      if (!t.open(tree.data(), tree.size())) {
        fprintf(stderr, "fdt_reader_bench: %s of %zu bytes: %s\n", shape.name, tree.size(), t.error());
        return 1;
      }
      nodes = t.node_count();
      per_kib.push_back(ns_per_read(tree) / (double(tree.size()) / KiB));
    }
    printf("| %s | %u |", shape.name, nodes);
    for (double v : per_kib) printf(" %.0f |", v);
    printf("\n");
  }
  return 0;
}
