// What the loader asks of a devicetree: the console UART it describes, and
// the conduit of its PSCI node.
// Layer: format readers [loader_formats].
#include <string.h>

#include "fdt.h"
#include "fdt_tokens.h"
#include "include/firmware_tables_layout.h"

namespace {

template <size_t N>
bool any_of(const Fdt_property &list, const char *const (&strings)[N]) {
  for (const char *s : strings)
    if (Fdt::list_holds(list, s)) return true;
  return false;
}

Uart_desc::Kind uart_kind(const Fdt &t, Fdt_node n) {
  Fdt_property list;
  if (!t.property(n, fdt::compatible, &list)) return Uart_desc::Kind::None;
  if (any_of(list, fdt::pl011_compatibles)) return Uart_desc::Kind::Pl011;
  if (any_of(list, fdt::ns16550_compatibles)) return Uart_desc::Kind::Ns16550;
  if (any_of(list, fdt::cadence_compatibles)) return Uart_desc::Kind::Cadence;
  return Uart_desc::Kind::None;
}

// The rate at the start of the stdout-path options ("115200n8"); 0 when
// there is none.
uint32_t options_baud(const char *options, size_t len) {
  uint64_t v = 0;
  for (size_t i = 0; i < len && options[i] >= '0' && options[i] <= '9'; ++i)
    if ((v = v * 10 + unsigned(options[i] - '0')) > 0xffffffff) return 0;
  return uint32_t(v);
}

// False with the reason: the tree's damage where there is one, else why.
bool give_up(const Fdt &t, const char *why, const char **ignored) {
  *ignored = t.error() ? t.error() : why;
  return false;
}

bool damaged(const Fdt &t, const char **ignored) { return give_up(t, "devicetree damaged", ignored); }

// A property that may be absent (*value stays) but not malformed.
bool optional_u32(const Fdt &t, Fdt_node n, const char *name, uint32_t *value) {
  Fdt_property p;
  if (!t.property(n, name, &p)) return !t.error();
  return t.u32_property(n, name, value);
}

// The register layout, rate, clock and interrupt of a UART node.
bool describe_uart(const Fdt &t, Fdt_node n, Uart_desc::Kind kind, const char *options,
                   size_t options_len, Uart_desc *out, const char **ignored) {
  Uart_desc d;
  d.kind = kind == Uart_desc::Kind::Pl011 && t.is_compatible(n, fdt::sbsa_compatible)
               ? Uart_desc::Kind::Sbsa
               : kind;
  if (!t.cpu_address(n, 0, &d.base, &d.size) || d.base == 0)
    return give_up(t, "devicetree UART has no address the processor can reach", ignored);
  d.size_given = true;
  d.io_width = 4;
  if (kind == Uart_desc::Kind::Ns16550) {
    uint32_t shift = 0, width = 1;
    if (!optional_u32(t, n, fdt::reg_shift, &shift) || shift > 3)
      return give_up(t, "devicetree UART reg-shift not supported", ignored);
    if (!optional_u32(t, n, fdt::reg_io_width, &width) || (width != 1 && width != 2 && width != 4))
      return give_up(t, "devicetree UART reg-io-width not supported", ignored);
    d.reg_shift = uint8_t(shift);
    d.io_width = uint8_t(width);
  }
  d.baud = options_baud(options, options_len);
  if (!d.baud) t.u32_property(n, fdt::current_speed, &d.baud);
  t.clock_frequency(n, &d.clock);
  t.gic_interrupt(n, &d.irq);
  if (t.error()) return damaged(t, ignored);
  *out = d;
  return true;
}

bool stdout_path(const Fdt &t, const char **path) {
  Fdt_node chosen;
  return t.find_path(fdt::chosen_path, &chosen) &&
         (t.string_property(chosen, fdt::stdout_path, path) ||
          t.string_property(chosen, fdt::legacy_stdout_path, path));
}

bool find_console(const Fdt &t, Uart_desc *out, const char **ignored) {
  const char *path;
  if (stdout_path(t, &path)) {
    const char *colon = strchr(path, fdt::stdout_options_separator);
    size_t len = colon ? size_t(colon - path) : strlen(path);
    Fdt_node n;
    if (!t.find_path(path, len, &n)) return give_up(t, "devicetree stdout-path names no node", ignored);
    if (!t.is_enabled(n)) return give_up(t, "devicetree stdout-path names a disabled node", ignored);
    Uart_desc::Kind kind = uart_kind(t, n);
    if (kind == Uart_desc::Kind::None)
      return give_up(t, "devicetree stdout-path names a UART without a driver", ignored);
    const char *options = colon ? colon + 1 : "";
    return describe_uart(t, n, kind, options, strlen(options), out, ignored);
  }
  if (t.error()) return damaged(t, ignored);
  Fdt_walk walk(t);
  for (Fdt_node n; walk.next(&n);) {
    Uart_desc::Kind kind = uart_kind(t, n);
    if (kind != Uart_desc::Kind::None && t.is_enabled(n))
      return describe_uart(t, n, kind, "", 0, out, ignored);
  }
  return give_up(t, "devicetree describes no supported UART", ignored);
}

// The method of the PSCI node from the index: /psci (or "psci@..." below the
// root), else the first node compatible with the binding that has one.
const char *indexed_psci_method(const Fdt &t) {
  Fdt_node n;
  const char *method;
  if (t.find_path(fdt::psci_path, &n) && t.string_property(n, fdt::method_property, &method))
    return method;
  Fdt_walk walk(t);
  while (walk.next(&n))
    for (const char *c : fdt::psci_compatibles)
      if (t.is_compatible(n, c)) {
        if (t.string_property(n, fdt::method_property, &method)) return method;
        break;
      }
  return nullptr;
}

}  // namespace

bool fdt_find_console(const void *blob, size_t max_size, Uart_desc *out, const char **ignored) {
  Fdt t;
  if (!t.open(blob, max_size)) return damaged(t, ignored);
  return find_console(t, out, ignored);
}

bool fdt_find_console(const void *blob, size_t max_size, Uart_desc *out, const char **ignored,
                      const char **psci_method) {
  Fdt t;
  *psci_method = nullptr;
  if (!t.open(blob, max_size)) return damaged(t, ignored);
  *psci_method = indexed_psci_method(t);
  return find_console(t, out, ignored);
}

namespace {

// What one node's properties say of PSCI: the first "method" (null when it
// is not one string) and whether the first "compatible" names the binding.
struct Psci_node {
  bool below_root_as_psci = false;
  bool method_seen = false, compatible_seen = false, compatible = false;
  const char *method = nullptr;

  void note(const Fdt_token &t) {
    if (!method_seen && strcmp(t.name, fdt::method_property) == 0) {
      method_seen = true;
      if (t.size && memchr(t.value, 0, t.size) == t.value + t.size - 1)
        method = reinterpret_cast<const char *>(t.value);
    } else if (!compatible_seen && strcmp(t.name, fdt::compatible) == 0) {
      compatible_seen = true;
      compatible = any_of(Fdt_property{t.value, t.size}, fdt::psci_compatibles);
    }
  }
};

// "psci", or "psci@" and a unit address.
bool named_psci(const char *name) {
  constexpr size_t len = sizeof fdt::psci_path - 2;  // without '/' and the NUL
  return strncmp(name, fdt::psci_path + 1, len) == 0 && (name[len] == 0 || name[len] == '@');
}

}  // namespace

// One pass over the tokens, without the node index: every image's reset
// takes this path (the ZynqMP's too), and the index's static storage is
// linked only where a console is looked up.
const char *fdt_psci_method(const void *blob, size_t max_size) {
  Fdt_blocks b;
  if (fdt_check_header(blob, max_size, &b)) return nullptr;
  const char *at_path = nullptr, *by_compatible = nullptr;
  bool path_seen = false;
  unsigned depth = 0;
  bool reading = false;  // the properties of the newest node
  Psci_node node;
  Fdt_token t = {};
  for (uint32_t at = 0;; at = t.next) {
    if (fdt_read_token(b, at, &t)) return nullptr;
    if (reading && (t.kind == fdt::begin_node || t.kind == fdt::end_node)) {
      reading = false;
      if (node.below_root_as_psci && !path_seen) path_seen = true, at_path = node.method;
      if (node.compatible && !by_compatible) by_compatible = node.method;
    }
    if (t.kind == fdt::begin_node) {
      if (depth > Fdt::max_depth) return nullptr;
      node = {};
      node.below_root_as_psci = depth == 1 && named_psci(t.name);
      ++depth;
      reading = true;
    } else if (t.kind == fdt::prop && reading) {
      node.note(t);
    } else if (t.kind == fdt::end_node && --depth == 0) {
      return at_path ? at_path : by_compatible;
    } else if (t.kind == fdt::end) {
      return nullptr;
    }
  }
}
