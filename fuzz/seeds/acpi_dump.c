/*
 * acpi_dump.efi: writes the ACPI tables the firmware installed to files on
 * the host through semihosting, then ends the run (semihosting SYS_EXIT).
 * Made and run by make_acpi_seeds.py under QEMU with
 * -semihosting-config enable=on,target=native.
 *
 * Files, in QEMU's working directory: RSDP.bin (the root pointer), XSDT.bin,
 * and NN-SIG.bin for each table the XSDT lists, NN its entry number.
 */
#include <efi.h>
#include <efilib.h>

#include "semihost_io.h"

static UINT32 le32(const UINT8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (UINT32)p[3] << 24; }

static UINT64 le64(const UINT8 *p) { return le32(p) | (UINT64)le32(p + 4) << 32; }

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
  const UINT8 *rsdp = NULL;
  InitializeLib(image, system_table);
  if (LibGetSystemConfigurationTable(&acpi20, (VOID **)&rsdp) != EFI_SUCCESS || !rsdp) {
    Print(L"acpi_dump: no ACPI 2.0 root pointer\n");
    end_run(2);
    return EFI_NOT_FOUND;
  }
  int ok = write_file("RSDP.bin", rsdp, 36);
  const UINT8 *xsdt = (const UINT8 *)le64(rsdp + 24);
  UINT32 length = le32(xsdt + 4);
  ok &= write_file("XSDT.bin", xsdt, length);
  for (UINT32 i = 0; 36 + 8 * (i + 1) <= length; i++) {
    const UINT8 *t = (const UINT8 *)le64(xsdt + 36 + 8 * i);
    char name[] = "NN-SIGN.bin";
    name[0] = '0' + i / 10;
    name[1] = '0' + i % 10;
    for (int k = 0; k < 4; k++)
      name[3 + k] = t[k] >= 'A' && t[k] <= 'Z' ? t[k] : '_';
    ok &= write_file(name, t, le32(t + 4));
  }
  Print(L"acpi_dump: %s\n", ok ? L"written" : L"a write failed");
  end_run(ok ? 0 : 1);
  return EFI_SUCCESS;
}
