/* A minimal kernel for q9boot, in C: it carries the KIP page and the kernel
   options record that the loader fills, prints on the UART the record names
   (or the board's, where the record does not say which kind it is) what the
   loader handed over, walks the module information block, reads the generic
   platform's firmware hand-over record when there is one, and ends the run
   through semihosting (QEMU: -semihosting-config enable=on,target=native),
   with exit status 0.

   Everything about the hand-over is in the installed headers <q9boot/...>,
   the UART and the semihosting exit in <q9boot/board_io.h>;
   /usr/share/doc/q9boot/writing-a-kernel.md explains them. */
#include <stdint.h>

#include <q9boot/board_io.h>
#include <q9boot/kernel_options_layout.h>
#include <q9boot/kip_layout.h>
#include <q9boot/mbi_layout.h>

/* --- What the loader looks for in the kernel image ------------------------ */

/* Layout of our KIP page behind the fixed fields: the strings and the memory
   descriptor slots may lie anywhere in the page; the loader follows the
   offsets given in the fixed part. */
#define STRINGS_AT 0x300
#define MEM_DESC_AT 0x400
#define MEM_DESC_SLOTS 64

#define PUT8(off, v) [(off)] = (uint8_t)(v)
#define PUT32(off, v) \
  PUT8(off, v), PUT8((off) + 1, (v) >> 8), PUT8((off) + 2, (v) >> 16), PUT8((off) + 3, (v) >> 24)

struct kip_page {
  uint8_t fixed[STRINGS_AT];
  char strings[MEM_DESC_AT - STRINGS_AT];  /* version, features, "" */
  uint8_t mem_desc[MEM_DESC_SLOTS * Q9_KIP_MEM_DESC_SIZE];
  uint8_t rest[Q9_KIP_PAGE - MEM_DESC_AT - MEM_DESC_SLOTS * Q9_KIP_MEM_DESC_SIZE];
};
_Static_assert(sizeof(struct kip_page) == Q9_KIP_PAGE, "one page per node");
_Static_assert(STRINGS_AT >= Q9_KIP_SIZE && STRINGS_AT % 16 == 0, "strings behind the fixed part");

/* Node 0's KIP page (a kernel for more nodes has one page per node). Not
   const: the loader writes into it before it calls us. */
__attribute__((section(".kip"), aligned(Q9_KIP_PAGE), used))
struct kip_page kip = {
  .fixed = {
    PUT32(Q9_KIP_OFF_MAGIC, Q9_KIP_MAGIC),
    PUT32(Q9_KIP_OFF_VERSION, Q9_KIP_VERSION_EXPECTED),
    PUT8(Q9_KIP_OFF_STRINGS_OFFSET, STRINGS_AT / 16),
    PUT32(Q9_KIP_OFF_MEM_DESC_COUNT, MEM_DESC_SLOTS),
    PUT32(Q9_KIP_OFF_MEM_DESC_OFFSET, MEM_DESC_AT),
  },
  /* The version string, no feature strings, the empty string that ends them. */
  .strings = "Q9 hello kernel (example)\0",
};

/* Node 0's kernel options record. */
__attribute__((section(".koptions"), used))
uint8_t koptions[Q9_KOPTS_SIZE] = {
  PUT32(Q9_KOPTS_OFF_MAGIC, Q9_KOPTS_MAGIC),
  PUT32(Q9_KOPTS_OFF_VERSION, Q9_KOPTS_VERSION),
  PUT32(Q9_KOPTS_OFF_NODE, 0),
};

/* --- Reading what the loader wrote ---------------------------------------- */

/* Little-endian, byte by byte: the kernel options fields are unaligned. The
   reads are volatile so that the compiler never folds in the values the
   image was built with. */
static uint64_t load_le(uint64_t address, unsigned bytes) {
  const volatile uint8_t *p = (const volatile uint8_t *)(uintptr_t)address;
  uint64_t v = 0;
  while (bytes--) v = (v << 8) | p[bytes];
  return v;
}

static uint64_t load64(uint64_t a) { return load_le(a, 8); }
static uint32_t load32(uint64_t a) { return (uint32_t)load_le(a, 4); }
static uint64_t address_of(const void *p) { return (uint64_t)(uintptr_t)p; }

/* --- Output on the UART (<q9boot/board_io.h>) ------------------------------ */

/* The board's UART0, where the record does not state the UART's kind. */
#ifdef HELLO_BOARD_virt
static struct q9_uart uart = {Q9_VIRT_UART0_BASE, Q9_UART_PL011, 0, 0};
#else
static struct q9_uart uart = {Q9_ZCU102_UART0_BASE, Q9_UART_CADENCE, 0, 0};
#endif
static const char *uart_source = "the board's";
static int serial_allowed = 1;

static void choose_uart(const volatile uint8_t *options) {
  struct q9_uart stated;
  if (q9_uart_kind_stated(options) && q9_uart_from_options(options, uart.kind, &stated)) {
    uart = stated;
    uart_source = "stated by the loader";
  }
}

static const char *uart_kind_name(enum q9_uart_kind kind) {
  switch (kind) {
  case Q9_UART_PL011: return "pl011";
  case Q9_UART_SBSA: return "sbsa";
  case Q9_UART_16550: return "16550";
  case Q9_UART_CADENCE: return "cadence";
  }
  return "unknown";
}

static void put_string(const char *s) {
  if (serial_allowed) q9_uart_puts(&uart, s);
}

static void put_hex(uint64_t v) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
  text[18] = 0;
  put_string(text);
}

static void put_decimal(uint64_t v) {
  char text[21];
  unsigned n = sizeof text - 1;
  text[n] = 0;
  do text[--n] = (char)('0' + v % 10); while (v /= 10);
  put_string(text + n);
}

/* --- The kernel ----------------------------------------------------------- */

static unsigned current_el(void) {
  uint64_t el;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(el));
  return (unsigned)(el >> 2) & 3;
}

static void show_module(unsigned i, uint64_t entry) {
  uint64_t start = load64(entry + Q9_MBI_E_START);
  uint64_t end = load64(entry + Q9_MBI_E_END);  /* exclusive */
  uint64_t cmdline = load64(entry + Q9_MBI_E_CMDLINE);
  put_string("hello: module ");
  put_decimal(i);
  put_string(": type ");
  put_decimal(load64(entry + Q9_MBI_E_FLAGS));
  put_string(" start ");
  put_hex(start);
  put_string(" end ");
  put_hex(end);
  put_string(" size ");
  put_decimal(end - start);
  put_string(" cmdline \"");
  if (cmdline) put_string((const char *)(uintptr_t)cmdline);
  put_string("\"\n");
}

/* The generic platform's record of the UEFI firmware: whether the firmware
   was left (the system table's BootServices pointer is then 0) and the final
   memory map. */
static void show_firmware(uint64_t mbi) {
  uint64_t record = q9_handover_record(mbi);
  if (!record) {
    put_string("hello: no firmware hand-over record\n");
    return;
  }
  uint64_t system_table = q9_handover_system_table(record);
  uint64_t boot_services = q9_system_table_boot_services(system_table);
  put_string("hello: system table ");
  put_hex(system_table);
  put_string(", firmware left: ");
  put_string(boot_services ? "no" : "yes");
  put_string(", boot services ");
  put_hex(boot_services);
  put_string("\nhello: memory map: ");
  put_decimal(q9_handover_map_count(record));
  put_string(" descriptors of ");
  put_decimal(q9_handover_desc_size(record));
  put_string(" bytes\n");
}

void hello_main(void) {
  uint64_t page = address_of(&kip);
  uint64_t options = address_of(koptions);
  /* The loader's -noserial asks the kernel to keep off the serial port. */
  serial_allowed = !(load32(options + Q9_KOPTS_OFF_FLAGS) & Q9_KOPTS_F_NOSERIAL);
  choose_uart(koptions);

  put_string("\nhello: Q9 example kernel at EL");
  put_decimal(current_el());
  put_string("\nhello: platform \"");
  put_string((const char *)(uintptr_t)(page + Q9_KIP_OFF_PLATFORM_NAME));
  put_string("\"\nhello: root pager entry ");
  put_hex(load64(page + Q9_KIP_OFF_PAGER0_IP));
  put_string(", root task entry ");
  put_hex(load64(page + Q9_KIP_OFF_ROOTTASK_IP));
  put_string("\nhello: kernel options flags ");
  put_hex(load32(options + Q9_KOPTS_OFF_FLAGS));
  put_string(", UART base ");
  put_hex(load64(options + Q9_KOPTS_OFF_UART + Q9_KOPTS_UART_OFF_BASE));
  put_string("\nhello: UART ");
  put_string(uart_kind_name(uart.kind));
  put_string(" at ");
  put_hex(uart.base);
  put_string(" (");
  put_string(uart_source);
  put_string(")\n");

  uint64_t mbi = load64(page + Q9_KIP_OFF_MBI_ADDRESS);
  uint32_t count = load32(mbi + Q9_MBI_OFF_MODS_COUNT);
  uint64_t table = load64(mbi + Q9_MBI_OFF_MODS_TABLE);
  put_string("hello: module information block at ");
  put_hex(mbi);
  put_string(", ");
  put_decimal(count);
  put_string(" modules\n");
  for (unsigned i = 0; i < count && i < Q9_MBI_MAX_MODS; ++i) show_module(i, table + i * Q9_MBI_ENTRY_SIZE);
  show_firmware(mbi);

  put_string("hello: done\n");
  if (serial_allowed) q9_uart_flush(&uart);
  q9_semihosting_exit(0);
}
