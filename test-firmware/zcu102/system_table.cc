// The UEFI system table the application receives, with the services it may
// call. Every slot of every table starts as a trap that names the service
// and ends the run ("unsupported-service"); the services a UEFI application
// of this project needs are then put in place one by one. To add a service,
// write it below and assign it in build_system_table: nothing else changes.
#include <utility>

#include "services.h"

namespace {

// Slot names in table order, as UEFI defines the tables.
const char *const boot_service_names[] = {"RaiseTPL",
                                          "RestoreTPL",
                                          "AllocatePages",
                                          "FreePages",
                                          "GetMemoryMap",
                                          "AllocatePool",
                                          "FreePool",
                                          "CreateEvent",
                                          "SetTimer",
                                          "WaitForEvent",
                                          "SignalEvent",
                                          "CloseEvent",
                                          "CheckEvent",
                                          "InstallProtocolInterface",
                                          "ReinstallProtocolInterface",
                                          "UninstallProtocolInterface",
                                          "HandleProtocol",
                                          "Reserved",
                                          "RegisterProtocolNotify",
                                          "LocateHandle",
                                          "LocateDevicePath",
                                          "InstallConfigurationTable",
                                          "LoadImage",
                                          "StartImage",
                                          "Exit",
                                          "UnloadImage",
                                          "ExitBootServices",
                                          "GetNextMonotonicCount",
                                          "Stall",
                                          "SetWatchdogTimer",
                                          "ConnectController",
                                          "DisconnectController",
                                          "OpenProtocol",
                                          "CloseProtocol",
                                          "OpenProtocolInformation",
                                          "ProtocolsPerHandle",
                                          "LocateHandleBuffer",
                                          "LocateProtocol",
                                          "InstallMultipleProtocolInterfaces",
                                          "UninstallMultipleProtocolInterfaces",
                                          "CalculateCrc32",
                                          "CopyMem",
                                          "SetMem",
                                          "CreateEventEx"};
// The position of a name is its slot number, so the order here must follow the struct's members:
// ResetSystem is index 10 and its trap lands in the eleventh function slot. A swapped pair would
// still compile and make the traps report the wrong service.
const char *const runtime_service_names[] = {"GetTime",
                                             "SetTime",
                                             "GetWakeupTime",
                                             "SetWakeupTime",
                                             "SetVirtualAddressMap",
                                             "ConvertPointer",
                                             "GetVariable",
                                             "GetNextVariableName",
                                             "SetVariable",
                                             "GetNextHighMonotonicCount",
                                             "ResetSystem",
                                             "UpdateCapsule",
                                             "QueryCapsuleCapabilities",
                                             "QueryVariableInfo"};
const char *const conout_names[] = {"Reset",       "OutputString",      "TestString",
                                    "QueryMode",   "SetMode",           "SetAttribute",
                                    "ClearScreen", "SetCursorPosition", "EnableCursor"};
const char *const conin_names[] = {"Reset", "ReadKeyStroke"};
const char *const loaded_image_names[] = {"Unload"};

// Ties a table's name to its slot names, so that a trap can find both from two numbers.
struct Service_group {
  const char *name;
  const char *const *slots;
};
// Indexed by the Group enumerators, so both lists must keep the same order.
constexpr Service_group groups[] = {{"BootServices", boot_service_names},
                                    {"RuntimeServices", runtime_service_names},
                                    {"ConOut", conout_names},
                                    {"ConIn", conin_names},
                                    {"LoadedImage", loaded_image_names}};
enum Group { boot_group, runtime_group, conout_group, conin_group, loaded_image_group };

// Each group and slot pair gets its own instantiation, which is how a trap knows the service it
// stands for without looking at its arguments. It can sit in a slot of any signature because it
// reads no parameters and never returns a value: end_run finishes in semihosting_exit, which does
// not return.
template <unsigned G, unsigned Slot>
[[noreturn]] void trap() {
  const char *group = groups[G].name;
  const char *service = groups[G].slots[Slot];
  // The return address lies in the calling code, just after the call, and so leads to the place in
  // the application that used the service.
  print("\nfw: unsupported service %s.%s called from 0x%lx\n", group, service,
        reinterpret_cast<uint64_t>(__builtin_return_address(0)));
  end_run(FW_EXIT_UNSUPPORTED_SERVICE, "unsupported-service", "%s.%s", group, service);
}

// Points count function slots, starting at first, at their traps.
template <unsigned G, size_t... Slot>
void fill_with_traps(void *first, std::index_sequence<Slot...>) {
  // Treats the table as a plain array of function pointers beginning at first. The fold expression
  // then stores trap<G, 0> in slots[0], trap<G, 1> in slots[1] and so on, one store per index.
  auto slots = static_cast<void (**)()>(first);
  ((slots[Slot] = &trap<G, Slot>), ...);
}

// N is deduced from the names array, so exactly as many slots are filled as there are names. Data
// members behind the functions, such as conout.Mode, are left alone.
template <unsigned G, size_t N>
void fill_with_traps(void *first, const char *const (&)[N]) {
  fill_with_traps<G>(first, std::make_index_sequence<N>());
}

// Guards the raw pointer writes of fill_with_traps: a missing name would leave a slot null, and
// one too many would write past the struct. Here 44 names of 8 bytes and the 24-byte header make
// 376 bytes.
static_assert(sizeof(EFI_BOOT_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(boot_service_names) / sizeof(char *) * 8);
static_assert(sizeof(EFI_RUNTIME_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(runtime_service_names) / sizeof(char *) * 8);
// The extra pointer is Mode, which is data and gets no trap: 9 * 8 + 8 = 80 bytes.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_INTERFACE) ==
              sizeof(conout_names) / sizeof(char *) * 8 + sizeof(void *));
// The last 8 bytes are WaitForKey, an event and not a function.
static_assert(sizeof(SIMPLE_INPUT_INTERFACE) == sizeof(conin_names) / sizeof(char *) * 8 + 8);

// These objects have static storage, so the pointers handed to the application stay valid for the
// whole run, and fields that are not assigned below read as zero.
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;
SIMPLE_TEXT_OUTPUT_INTERFACE conout;
SIMPLE_TEXT_OUTPUT_MODE conout_mode;
SIMPLE_INPUT_INTERFACE conin;
EFI_LOADED_IMAGE loaded_image;
// One entry for each ACPI flag; a further table needs a larger array.
EFI_CONFIGURATION_TABLE config_table[2];
CHAR16 load_options_ucs2[FW_LOAD_OPTIONS_SIZE];
const char vendor_ascii[] = "Q9 test firmware (ZCU102)";
CHAR16 vendor[sizeof vendor_ascii];

// ACPI root pointers: signature, checksums and revision valid, no tables
// behind them (the loader only records where the pointer is).
struct __attribute__((packed)) Rsdp {
  char signature[8];
  uint8_t checksum;
  char oem_id[6];
  uint8_t revision;
  uint32_t rsdt_address;
  uint32_t length;
  uint64_t xsdt_address;
  uint8_t extended_checksum;
  uint8_t reserved[3];
};
// Without the packed attribute the 8-byte alignment of xsdt_address would pad the struct to 40
// bytes, and the extended checksum would cover the padding too.
static_assert(sizeof(Rsdp) == 36);
Rsdp rsdp_10, rsdp_20;

// Returns the value that brings the byte sum to zero modulo 256. If the bytes add up to 0x1F0, sum
// keeps 0xF0 and the result is 0x10. The field that will hold the result must be zero while this
// runs.
uint8_t checksum(const void *data, size_t size) {
  auto p = static_cast<const uint8_t *>(data);
  uint8_t sum = 0;
  while (size--)
    sum = static_cast<uint8_t>(sum + *p++);
  return static_cast<uint8_t>(-sum);
}

// Expects r to be zeroed, as the static objects are, since neither checksum field is cleared here.
void make_rsdp(Rsdp &r, uint8_t revision) {
  memcpy(r.signature, "RSD PTR ", 8);
  memcpy(r.oem_id, "Q9TEST", 6);
  r.revision = revision;
  // The first 20 bytes end with rsdt_address, so length may be set afterwards without spoiling
  // this sum.
  r.checksum = checksum(&r, 20);
  if (revision >= 2) {
    r.length = sizeof(Rsdp);
    // Covers the whole struct including the first checksum, so it has to be computed last.
    r.extended_checksum = checksum(&r, sizeof(Rsdp));
  }
}

// The CRC covers size bytes from the header on, that is, the entire table. Any field changed after
// this call leaves the CRC stale.
void seal(EFI_TABLE_HEADER &hdr, uint64_t signature, uint32_t size) {
  hdr.Signature = signature;
  hdr.Revision = (2 << 16) | 70;  // UEFI 2.7
  hdr.HeaderSize = size;
  // The CRC is defined over the table with this field as zero.
  hdr.CRC32 = 0;
  hdr.CRC32 = crc32(&hdr, size);
}

const EFI_GUID acpi_20_guid = ACPI_20_TABLE_GUID;
const EFI_GUID acpi_10_guid = ACPI_TABLE_GUID;

// Widens the options to 16-bit characters. "map" gives n = 3 and a LoadOptionsSize of 8 bytes,
// terminator included; an empty string gives a null pointer and size 0. The options pointer itself
// must not be null.
void set_load_options(const char *options) {
  size_t n = 0;
  // Stops one short of the buffer's size to keep room for the terminator; longer options are cut.
  while (n + 1 < FW_LOAD_OPTIONS_SIZE && options[n]) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
    // signed.
    load_options_ucs2[n] = static_cast<uint8_t>(options[n]);
    n++;
  }
  load_options_ucs2[n] = 0;
  loaded_image.LoadOptions = n ? load_options_ucs2 : nullptr;
  loaded_image.LoadOptionsSize = n ? static_cast<UINT32>((n + 1) * sizeof(CHAR16)) : 0;
}

}  // namespace

void *image_handle() { return &image_handle_object; }

// The order matters: traps first, because they would overwrite services already assigned, then the
// fields, and the CRCs at the very end.
void *build_system_table(const Loaded_image &image, uint32_t acpi, const char *load_options) {
  fill_with_traps<boot_group>(&boot_services.RaiseTPL, boot_service_names);
  fill_with_traps<runtime_group>(&runtime_services.GetTime, runtime_service_names);
  fill_with_traps<conout_group>(&conout.Reset, conout_names);
  fill_with_traps<conin_group>(&conin.Reset, conin_names);
  fill_with_traps<loaded_image_group>(&loaded_image.Unload, loaded_image_names);

  boot_services.HandleProtocol = handle_protocol;
  boot_services.LocateHandle = locate_handle;
  boot_services.LocateProtocol = locate_protocol;
  boot_services.SetWatchdogTimer = set_watchdog_timer;
  boot_services.GetMemoryMap = get_memory_map;
  boot_services.AllocatePages = allocate_pages;
  boot_services.FreePages = free_pages;
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  runtime_services.GetVariable = get_variable;
  runtime_services.ResetSystem = reset_system;
  conout.OutputString = output_string;
  conout.Mode = &conout_mode;
  // One mode, number 0; the current mode and the cursor position stay at zero.
  conout_mode.MaxMode = 1;
  conout_mode.Attribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
  conin.ReadKeyStroke = read_key_stroke;
  // WaitForEvent and CheckEvent are still traps, so an application has to poll ReadKeyStroke
  // instead of waiting on this event.
  conin.WaitForKey = &key_event;

  loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image.SystemTable = &system_table;
  loaded_image.ImageBase = reinterpret_cast<void *>(image.base);
  loaded_image.ImageSize = image.size;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;
  set_load_options(load_options);
  register_protocols(&loaded_image, &conout, &conin);

  // Counts the entries used, so they stay contiguous: with just FW_ACPI_10 set, that pointer goes
  // to index 0 and entries is 1. With both flags the 2.0 entry comes first.
  unsigned entries = 0;
  if (acpi & FW_ACPI_20) {
    make_rsdp(rsdp_20, 2);
    config_table[entries++] = {acpi_20_guid, &rsdp_20};
  }
  if (acpi & FW_ACPI_10) {
    make_rsdp(rsdp_10, 0);
    config_table[entries++] = {acpi_10_guid, &rsdp_10};
  }

  // Runs over the terminating zero as well, which ends the 16-bit string.
  for (size_t i = 0; i < sizeof vendor_ascii; i++)
    vendor[i] = static_cast<uint8_t>(vendor_ascii[i]);
  system_table.FirmwareVendor = vendor;
  system_table.FirmwareRevision = 1;
  system_table.ConsoleInHandle = &console_handle;
  system_table.ConIn = &conin;
  system_table.ConsoleOutHandle = &console_handle;
  system_table.ConOut = &conout;
  system_table.StandardErrorHandle = &console_handle;
  // Error output shares the ConOut object and therefore ends up in output_string too.
  system_table.StdErr = &conout;
  system_table.RuntimeServices = &runtime_services;
  system_table.BootServices = &boot_services;
  system_table.NumberOfTableEntries = entries;
  system_table.ConfigurationTable = entries ? config_table : nullptr;

  // Sealing waits until every field is set. The system table's CRC covers the pointers to the two
  // service tables, not their contents, so the order of these three calls is free.
  seal(boot_services.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof boot_services);
  seal(runtime_services.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof runtime_services);
  seal(system_table.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof system_table);
  return &system_table;
}
