/*
 * map_dump.efi: writes the UEFI memory map as the firmware hands it to an
 * application, and the devicetree the firmware offers, to files on the host
 * through semihosting, then ends the run (semihosting SYS_EXIT). Made and
 * run by record_virt_maps.py under QEMU with
 * -semihosting-config enable=on,target=native.
 *
 * Files, in QEMU's working directory:
 *   map.txt   one line per descriptor, "0xFIRST 0xLAST TYPE", then
 *             "stack 0x..." (a local of efi_main) and a comment line
 *             "# image 0xBASE 0xSIZE" (this application's own image) and,
 *             with a devicetree, "# fdt 0xADDRESS 0xSIZE"
 *   fdt.dtb   the devicetree configuration table, when there is one
 *
 * The map is read first, into static storage, so that nothing this
 * application does (no pool allocation, no library set-up) changes it.
 */
#include <efi.h>
#include <efilib.h>

#include "semihost_io.h"

/* Big enough for a few hundred descriptors; the file grows with it, which
 * keeps the image above edk2's small loader-code reserve, like a loader. */
static UINT8 map_buffer[96 * 1024];
static char text[64 * 1024];

/* The text being built, and how much of it is used. */
static UINTN used;

static void put(const char *s) {
  while (*s && used < sizeof text)
    text[used++] = *s++;
}

static void put_hex(UINT64 v) {
  char digits[19] = "0x";
  int n = 0;
  UINT64 rest = v;
  do {
    n++;
    rest >>= 4;
  } while (rest);
  for (int i = n - 1; i >= 0; i--, v >>= 4)
    digits[2 + i] = "0123456789abcdef"[v & 15];
  digits[2 + n] = 0;
  put(digits);
}

static const char *type_name(UINT32 type) {
  static const char *const names[] = {
      "reserved",     "loader-code", "loader-data", "boot-code",    "boot-data",
      "runtime-code", "runtime-data", "conventional", "unusable",   "acpi-reclaim",
      "acpi-nvs",     "mmio",        "mmio-port",   "pal-code",
  };
  return type < sizeof names / sizeof names[0] ? names[type] : 0;
}

static void put_descriptor(const EFI_MEMORY_DESCRIPTOR *d) {
  put_hex(d->PhysicalStart);
  put(" ");
  put_hex(d->PhysicalStart + d->NumberOfPages * 4096 - 1);
  put(" ");
  const char *name = type_name(d->Type);
  if (name)
    put(name);
  else
    put_hex(d->Type);
  put("\n");
}

static const UINT8 *find_fdt(EFI_SYSTEM_TABLE *st) {
  static const EFI_GUID fdt = {0xb1b621d5, 0xf19c, 0x41a5,
                               {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE *t = &st->ConfigurationTable[i];
    const UINT8 *a = (const UINT8 *)&t->VendorGuid, *b = (const UINT8 *)&fdt;
    int same = 1;
    for (UINTN k = 0; k < sizeof fdt; k++)
      same &= a[k] == b[k];
    if (same)
      return t->VendorTable;
  }
  return 0;
}

static UINT32 be32(const UINT8 *p) {
  return (UINT32)p[0] << 24 | (UINT32)p[1] << 16 | (UINT32)p[2] << 8 | p[3];
}

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  volatile UINT64 stack_mark = 0;
  UINTN size = sizeof map_buffer, key = 0, stride = 0;
  UINT32 version = 0;
  EFI_STATUS got = uefi_call_wrapper(system_table->BootServices->GetMemoryMap, 5, &size,
                                     (EFI_MEMORY_DESCRIPTOR *)map_buffer, &key, &stride,
                                     &version);
  InitializeLib(image, system_table);
  if (got != EFI_SUCCESS || stride < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Print(L"map_dump: GetMemoryMap failed (%r)\n", got);
    end_run(2);
    return got;
  }
  EFI_LOADED_IMAGE *loaded = 0;
  EFI_STATUS has_image = uefi_call_wrapper(BS->HandleProtocol, 3, image,
                                           &LoadedImageProtocol, (VOID **)&loaded);
  for (UINTN at = 0; at + stride <= size; at += stride)
    put_descriptor((const EFI_MEMORY_DESCRIPTOR *)(map_buffer + at));
  put("stack ");
  put_hex((UINT64)&stack_mark);
  put("\n");
  if (has_image == EFI_SUCCESS && loaded) {
    put("# image ");
    put_hex((UINT64)loaded->ImageBase);
    put(" ");
    put_hex(loaded->ImageSize);
    put("\n");
  }
  const UINT8 *fdt = find_fdt(system_table);
  if (fdt && be32(fdt) != 0xd00dfeed)
    fdt = 0;
  if (fdt) {
    put("# fdt ");
    put_hex((UINT64)fdt);
    put(" ");
    put_hex(be32(fdt + 4));
    put("\n");
  }
  int ok = used < sizeof text && write_file("map.txt", text, used);
  if (fdt)
    ok &= write_file("fdt.dtb", fdt, be32(fdt + 4));
  Print(L"map_dump: %s\n", ok ? L"written" : L"a write failed");
  end_run(ok ? 0 : 1);
  return EFI_SUCCESS;
}
