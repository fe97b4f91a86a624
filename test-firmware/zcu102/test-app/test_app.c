/*
 * A tiny UEFI application for testing the test firmware (and the harness on
 * the real firmwares). It starts like the loader does (gnu-efi start-up stub,
 * InitializeLib, Print) and then runs the actions named in its load options,
 * left to right, separated by blanks:
 *
 *   return=HEX        return that EFI status (the default is 0)
 *   reset             request the board reset: 0xDF0D to 0xF8000008, then
 *                     1 to 0xF8000200
 *   reset-order       the same two writes in the wrong order
 *   reset-value       a wrong unlock value
 *   reset-read        a read from the reset page
 *   fault             a load from an unmapped address
 *   brk               a breakpoint instruction
 *   hang              spin for ever
 *   exit=N            end the run through semihosting with exit code N, as
 *                     a payload that finishes a test does
 *   idle-key          one ReadKeyStroke before anything was typed
 *   keys=N            wait for N key strokes and print each one
 *   watchdog=SECONDS  SetWatchdogTimer(SECONDS)
 *   unsupported       call a boot service the test firmware lacks
 *   alloc=T,M,N,ADDR  AllocatePages(T, M, N pages, ADDR in *Memory), all hex;
 *                     prints the status and the address
 *   alloc-null        AllocatePages with no address to return the pages in
 *   free=ADDR,N       FreePages(ADDR, N pages), hex; prints the status
 *   map               print the memory map, one line per descriptor
 *   exec=ADDR         put a return instruction at ADDR and call it
 *   reset-system=T    ResetSystem(T, EFI_SUCCESS), T hex
 *   peek=ADDR         print the 64-bit word at ADDR
 *   poke=ADDR,VALUE   store a 64-bit word
 *   handoff           print the firmware's counter value at the entry call
 *                     and the current counter value
 *   tables            print the configuration table: each entry's GUID and,
 *                     for ACPI entries, the root pointer's signature check
 *                     and revision
 */
#include <efi.h>
#include <efilib.h>

#include "fw_abi.h"
#include "semihosting.h"

static EFI_LOADED_IMAGE *loaded_image;
static EFI_HANDLE image_handle;

static UINT64 parse_hex(const CHAR16 **p) {
  UINT64 v = 0;
  const CHAR16 *s = *p;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s += 2;
  for (;; s++) {
    CHAR16 c = *s;
    if (c >= '0' && c <= '9')
      v = v * 16 + (c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + (c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = v * 16 + (c - 'A' + 10);
    else
      break;
  }
  *p = s;
  return v;
}

static UINT64 parse_dec(const CHAR16 **p) {
  UINT64 v = 0;
  const CHAR16 *s = *p;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + (*s++ - '0');
  *p = s;
  return v;
}

/* Matches word at *p; on success *p moves past it. */
static BOOLEAN take(const CHAR16 **p, const CHAR16 *word) {
  const CHAR16 *s = *p;
  while (*word) {
    if (*s++ != *word++)
      return FALSE;
  }
  *p = s;
  return TRUE;
}

static void write32(UINT64 addr, UINT32 value) { *(volatile UINT32 *)addr = value; }

static UINT64 read_counter(void) {
  UINT64 v;
  __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(v));
  return v;
}

static void read_keys(UINT64 count) {
  Print(L"test-app: waiting for %ld keys\n", count);
  while (count > 0) {
    EFI_INPUT_KEY key;
    EFI_STATUS status = uefi_call_wrapper(ST->ConIn->ReadKeyStroke, 2, ST->ConIn, &key);
    if (status == EFI_NOT_READY)
      continue;
    if (EFI_ERROR(status)) {
      Print(L"test-app: ReadKeyStroke status=%lx\n", status);
      return;
    }
    Print(L"test-app: key scan=%x char=%x\n", key.ScanCode, key.UnicodeChar);
    count--;
  }
}

static void idle_key(void) {
  EFI_INPUT_KEY key;
  EFI_STATUS status = uefi_call_wrapper(ST->ConIn->ReadKeyStroke, 2, ST->ConIn, &key);
  Print(L"test-app: idle ReadKeyStroke status=%lx\n", status);
}

static void handoff(void) {
  const volatile struct Fw_handoff *h = (const volatile struct Fw_handoff *)FW_HANDOFF_ADDRESS;
  UINT64 now = read_counter();
  Print(L"test-app: handoff magic=%lx entry-counter=%lx now=%lx\n", h->magic, h->counter_at_entry,
        now);
}

/* A comma between arguments is skipped. */
static UINT64 next_hex(const CHAR16 **p) {
  if (**p == ',')
    (*p)++;
  return parse_hex(p);
}

static void alloc(const CHAR16 **p) {
  UINT64 type = parse_hex(p), memory_type = next_hex(p), pages = next_hex(p);
  EFI_PHYSICAL_ADDRESS address = next_hex(p);
  EFI_STATUS status = uefi_call_wrapper(BS->AllocatePages, 4, type, memory_type, pages, &address);
  Print(L"test-app: alloc status=%lx address=%lx\n", status, address);
}

static void free_pages(const CHAR16 **p) {
  EFI_PHYSICAL_ADDRESS address = parse_hex(p);
  UINT64 pages = next_hex(p);
  EFI_STATUS status = uefi_call_wrapper(BS->FreePages, 2, address, pages);
  Print(L"test-app: free status=%lx\n", status);
}

static void memory_map(void) {
  static UINT8 buffer[8192];
  UINTN size = sizeof buffer, key, descriptor_size;
  UINT32 version;
  EFI_STATUS status = uefi_call_wrapper(BS->GetMemoryMap, 5, &size, (EFI_MEMORY_DESCRIPTOR *)buffer,
                                        &key, &descriptor_size, &version);
  if (EFI_ERROR(status)) {
    Print(L"test-app: GetMemoryMap status=%lx\n", status);
    return;
  }
  for (UINTN at = 0; at + descriptor_size <= size; at += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = (EFI_MEMORY_DESCRIPTOR *)(buffer + at);
    Print(L"test-app: map type=%d start=%lx pages=%lx\n", d->Type, d->PhysicalStart,
          d->NumberOfPages);
  }
}

/* A return instruction at address, made visible to instruction fetch, then
   called: it comes back unless the page may not be executed. */
static void exec(UINT64 address) {
  *(volatile UINT32 *)address = 0xD65F03C0; /* ret */
  __asm__ volatile("dc cvau, %0; dsb ish; ic ivau, %0; dsb ish; isb" : : "r"(address) : "memory");
  ((void (*)(void))address)();
  Print(L"test-app: exec %lx returned\n", address);
}

static void tables(void) {
  EFI_GUID acpi20 = ACPI_20_TABLE_GUID, acpi10 = ACPI_TABLE_GUID;
  Print(L"test-app: %ld configuration table entries\n", ST->NumberOfTableEntries);
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
    EFI_CONFIGURATION_TABLE *t = &ST->ConfigurationTable[i];
    const UINT8 *rsdp = t->VendorTable;
    BOOLEAN acpi =
        CompareGuid(&t->VendorGuid, &acpi20) == 0 || CompareGuid(&t->VendorGuid, &acpi10) == 0;
    Print(L"test-app: table %g", &t->VendorGuid);
    if (acpi) {
      UINT8 sum = 0;
      for (int j = 0; j < 20; j++)
        sum += rsdp[j];
      Print(L" rsdp signature %a revision %d checksum %a",
            CompareMem(rsdp, "RSD PTR ", 8) == 0 ? "ok" : "bad", rsdp[15], sum == 0 ? "ok" : "bad");
    }
    Print(L"\n");
  }
}

static EFI_STATUS run_actions(const CHAR16 *p) {
  EFI_STATUS result = EFI_SUCCESS;
  while (*p) {
    if (*p == ' ') {
      p++;
    } else if (take(&p, L"return=")) {
      result = parse_hex(&p);
    } else if (take(&p, L"reset-system=")) {
      UINT64 type = parse_hex(&p);
      uefi_call_wrapper(RT->ResetSystem, 4, type, EFI_SUCCESS, 0, NULL);
      Print(L"test-app: ResetSystem returned\n");
    } else if (take(&p, L"reset-order")) {
      write32(0xF8000200, 1);
      write32(0xF8000008, 0xDF0D);
    } else if (take(&p, L"reset-value")) {
      write32(0xF8000008, 0xDF0E);
      write32(0xF8000200, 1);
    } else if (take(&p, L"reset-read")) {
      Print(L"test-app: read %x\n", *(volatile UINT32 *)0xF8000008);
    } else if (take(&p, L"reset")) {
      write32(0xF8000008, 0xDF0D);
      write32(0xF8000200, 1);
      Print(L"test-app: still running after reset\n");
    } else if (take(&p, L"fault")) {
      Print(L"test-app: read %lx\n", *(volatile UINT64 *)0x100000000000ull);
    } else if (take(&p, L"brk")) {
      __asm__ volatile("brk #0x42");
    } else if (take(&p, L"exit=")) {
      semihosting_exit_with((int64_t)parse_dec(&p));
    } else if (take(&p, L"hang")) {
      Print(L"test-app: hanging\n");
      for (;;)
        __asm__ volatile("" ::: "memory");
    } else if (take(&p, L"idle-key")) {
      idle_key();
    } else if (take(&p, L"keys=")) {
      read_keys(parse_dec(&p));
    } else if (take(&p, L"watchdog=")) {
      UINT64 seconds = parse_dec(&p);
      EFI_STATUS status = uefi_call_wrapper(BS->SetWatchdogTimer, 4, seconds, 0, 0, NULL);
      Print(L"test-app: watchdog %ld status=%lx\n", seconds, status);
    } else if (take(&p, L"unsupported")) {
      EFI_HANDLE loaded = NULL;
      uefi_call_wrapper(BS->LoadImage, 6, FALSE, image_handle, NULL, NULL, 0, &loaded);
      Print(L"test-app: LoadImage returned\n");
    } else if (take(&p, L"alloc-null")) {
      EFI_STATUS status =
          uefi_call_wrapper(BS->AllocatePages, 4, AllocateAnyPages, EfiLoaderData, 1, NULL);
      Print(L"test-app: alloc status=%lx\n", status);
    } else if (take(&p, L"alloc=")) {
      alloc(&p);
    } else if (take(&p, L"free=")) {
      free_pages(&p);
    } else if (take(&p, L"map")) {
      memory_map();
    } else if (take(&p, L"exec=")) {
      exec(parse_hex(&p));

    } else if (take(&p, L"peek=")) {
      UINT64 addr = parse_hex(&p);
      Print(L"test-app: peek %lx=%lx\n", addr, *(volatile UINT64 *)addr);
    } else if (take(&p, L"poke=")) {
      UINT64 addr = parse_hex(&p);
      if (*p == ',')
        p++;
      *(volatile UINT64 *)addr = parse_hex(&p);
    } else if (take(&p, L"tables")) {
      tables();
    } else if (take(&p, L"handoff")) {
      handoff();
    } else {
      Print(L"test-app: unknown action at '%s'\n", p);
      return EFI_INVALID_PARAMETER;
    }
  }
  return result;
}

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  static CHAR16 options[256];
  image_handle = image;
  InitializeLib(image, system_table);
  Print(L"test-app: hello\n");
  EFI_STATUS status =
      uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void **)&loaded_image);
  if (EFI_ERROR(status)) {
    Print(L"test-app: no loaded image protocol (%lx)\n", status);
    return status;
  }
  UINTN n = loaded_image->LoadOptionsSize / sizeof(CHAR16);
  if (n >= sizeof options / sizeof options[0])
    n = sizeof options / sizeof options[0] - 1;
  const CHAR16 *src = loaded_image->LoadOptions;
  for (UINTN i = 0; i < n && src; i++)
    options[i] = src[i];
  options[n] = 0;
  Print(L"test-app: image base %lx options '%s'\n", (UINT64)loaded_image->ImageBase, options);
  status = run_actions(options);
  Print(L"test-app: returning %lx\n", status);
  return status;
}
