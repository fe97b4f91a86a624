// gnu-efi's types and the three library calls the loader makes. The library's
// headers carry no C++ linkage guards, hence the extern "C" around them.
// Layer: platform and board [loader_platform].
#pragma once

#if defined(__aarch64__)
// gnu-efi brings an ASSERT of its own; the loader's (support.h) stays.
#pragma push_macro("ASSERT")
#undef ASSERT
extern "C" {
#include <efi.h>
#include <efilib.h>
}
#undef ASSERT
#pragma pop_macro("ASSERT")
#else
// Host unit tests: only gnu-efi's AArch64 binding is installed. Its types
// have the same widths on any LP64 host and EFIAPI is the plain C call there,
// so the firmware structures are used as they are; the library calls are
// fakes in the tests.
extern "C" {
#include <efibind.h>
#include <eficompiler.h>
#include <efidef.h>
#include <efidevp.h>
#include <efiprot.h>
#include <eficon.h>
#include <efiapi.h>
#include <efierr.h>

VOID InitializeLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
UINTN Print(const CHAR16 *fmt, ...);
EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID *TableGuid, VOID **Table);
}
#endif
