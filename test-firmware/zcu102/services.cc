// The UEFI system table the application receives, with the services it may
// call. Every slot of every table starts as a trap that names the service
// and ends the run ("unsupported-service"); the services a UEFI application
// of this project needs are then put in place one by one. To add a service,
// write it below and assign it in build_system_table: nothing else changes.
#include <efi.h>

#include <utility>

#include "fw.h"

namespace {

// Slot names in table order, as UEFI defines the tables.
const char* const boot_service_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
    "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"};
const char* const runtime_service_names[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"};
const char* const conout_names[] = {"Reset", "OutputString", "TestString", "QueryMode",
                                    "SetMode", "SetAttribute", "ClearScreen",
                                    "SetCursorPosition", "EnableCursor"};
const char* const conin_names[] = {"Reset", "ReadKeyStroke"};
const char* const loaded_image_names[] = {"Unload"};

struct Service_group {
    const char* name;
    const char* const* slots;
};
// The rows stand in the order of enum Group, because trap uses the enumerator as its index. A new
// table needs its row and its enumerator at the same position.
constexpr Service_group groups[] = {
    {"BootServices", boot_service_names},   {"RuntimeServices", runtime_service_names},
    {"ConOut", conout_names},               {"ConIn", conin_names},
    {"LoadedImage", loaded_image_names}};
enum Group { boot_group, runtime_group, conout_group, conin_group, loaded_image_group };

// Each instantiation has its group and slot fixed at compile time, so it can name the service
// without looking at the arguments of the call: trap<boot_group, 2> reports
// BootServices.AllocatePages. The printed return address leads back to the caller.
template <unsigned G, unsigned Slot>
[[noreturn]] void trap()
{
    const char* group = groups[G].name;
    const char* service = groups[G].slots[Slot];
    print("\nfw: unsupported service %s.%s called from 0x%lx\n", group, service,
          reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    end_run(FW_EXIT_UNSUPPORTED_SERVICE, "unsupported-service", "%s.%s", group, service);
}

// Points count function slots, starting at first, at their traps.
template <unsigned G, size_t... Slot>
void fill_with_traps(void* first, std::index_sequence<Slot...>)
{
    // The slots must lie next to each other from first on, since the table is written here as a
    // plain array of function pointers.
    auto slots = static_cast<void (**)()>(first);
    ((slots[Slot] = &trap<G, Slot>), ...);
}

// N is deduced from the name array, so exactly as many slots are filled as there are names. The
// assertions below tie the name counts of the first four groups to the sizes of their structures.
template <unsigned G, size_t N>
void fill_with_traps(void* first, const char* const (&)[N])
{
    fill_with_traps<G>(first, std::make_index_sequence<N>());
}

// A 24-byte header and 44 names of 8 bytes make 376 bytes. A missing or surplus name stops the
// build here instead of leaving a slot null or writing past the table. Two swapped names would
// still pass, so the order has to be kept by hand.
static_assert(sizeof(EFI_BOOT_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(boot_service_names) / sizeof(char*) * 8);
static_assert(sizeof(EFI_RUNTIME_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(runtime_service_names) / sizeof(char*) * 8);
// The extra pointer is Mode, which follows the nine functions. It is data, so it gets no trap.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_INTERFACE) ==
              sizeof(conout_names) / sizeof(char*) * 8 + sizeof(void*));
// The last 8 bytes are WaitForKey, an event and not a function; build_system_table sets it.
static_assert(sizeof(SIMPLE_INPUT_INTERFACE) == sizeof(conin_names) / sizeof(char*) * 8 + 8);

// The application keeps pointers to these objects, so they have static storage. They start zeroed,
// and a field that build_system_table does not assign stays zero or null.
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;
SIMPLE_TEXT_OUTPUT_INTERFACE conout;
SIMPLE_TEXT_OUTPUT_MODE conout_mode;
SIMPLE_INPUT_INTERFACE conin;
EFI_LOADED_IMAGE loaded_image;
// One place for each of the two ACPI root pointers that can be published.
EFI_CONFIGURATION_TABLE config_table[2];
CHAR16 load_options_ucs2[FW_LOAD_OPTIONS_SIZE];
const char vendor_ascii[] = "Q9 test firmware (ZCU102)";
CHAR16 vendor[sizeof vendor_ascii];

// Handles are the addresses of these objects.
struct Handle {
    // Lookups compare the address of the object, not this text.
    const char* what;
} image_handle_object{"image"}, console_handle{"console"}, key_event{"WaitForKey event"};

// ACPI root pointers: signature, checksums and revision valid, no tables
// behind them (the loader only records where the pointer is).
struct __attribute__((packed)) Rsdp {
    char signature[8];
    uint8_t checksum;
    char oem_id[6];
    uint8_t revision;
    uint32_t rsdt_address;
    // The part covered by the first checksum, 20 bytes, ends before this field. With revision 0
    // everything from here on stays zero.
    uint32_t length;
    uint64_t xsdt_address;
    uint8_t extended_checksum;
    uint8_t reserved[3];
};
static_assert(sizeof(Rsdp) == 36);
Rsdp rsdp_10, rsdp_20;

// Returns the byte that brings the sum of the area to zero modulo 256, provided the checksum field
// inside the area is still zero. Bytes that add up to 0x1F0 leave 0xF0 in sum; the result is 0x10,
// and 0xF0 + 0x10 wraps to 0.
uint8_t checksum(const void* data, size_t size)
{
    auto p = static_cast<const uint8_t*>(data);
    uint8_t sum = 0;
    while (size--)
        sum = static_cast<uint8_t>(sum + *p++);
    return static_cast<uint8_t>(-sum);
}

// Both checksum fields must be zero on entry, which holds for the zero-initialised statics,
// because each sum is taken over an area that includes its own field.
void make_rsdp(Rsdp& r, uint8_t revision)
{
    memcpy(r.signature, "RSD PTR ", 8);
    memcpy(r.oem_id, "Q9TEST", 6);
    r.revision = revision;
    r.checksum = checksum(&r, 20);
    if (revision >= 2) {
        r.length = sizeof(Rsdp);
        // This has to come last: the sum runs over all 36 bytes, among them the length and the
        // first checksum.
        r.extended_checksum = checksum(&r, sizeof(Rsdp));
    }
}

// Call this after the last change to a table. The CRC covers the whole structure, service pointers
// included, so assigning a slot later would make it stale.
void seal(EFI_TABLE_HEADER& hdr, uint64_t signature, uint32_t size)
{
    hdr.Signature = signature;
    hdr.Revision = (2 << 16) | 70;  // UEFI 2.7
    hdr.HeaderSize = size;
    // The CRC is defined over the table with this field as zero, so an old value must not enter
    // the sum.
    hdr.CRC32 = 0;
    hdr.CRC32 = crc32(&hdr, size);
}

const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID acpi_20_guid = ACPI_20_TABLE_GUID;
const EFI_GUID acpi_10_guid = ACPI_TABLE_GUID;

// With the trace flag, each call of a provided service (but the console's
// character traffic) prints one line: name, key argument, status.
EFI_STATUS traced(const char* service, uint64_t argument, EFI_STATUS status)
{
    // Services do their work while the status argument is evaluated, so whatever they print
    // themselves appears before this line.
    if (params.flags & FW_FLAG_TRACE_SERVICES)
        print("fw: trace: %s(0x%lx) -> 0x%lx\n", service, argument, status);
    return status;
}

// The first 32 bits of the GUID are enough to recognise it in a trace. Null is accepted since the
// tag is taken even for calls that are refused for a null pointer.
uint64_t guid_tag(const EFI_GUID* g) { return g ? g->Data1 : 0; }

// Reads 16 bytes through a, so callers check it for null first.
bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return memcmp(a, &b, sizeof b) == 0; }

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE*, CHAR16* s)
{
    // The board's firmware console is the same UART the loader drives later;
    // characters beyond Latin-1 have no byte on it.
    for (; *s; s++) {
        // U+00E9 goes out as the byte 0xE9, while U+2014 becomes a question mark. Both count as
        // one character below.
        uart_put_raw(*s < 0x100 ? static_cast<char>(*s) : '?');
        conout_chars++;
    }
    return EFI_SUCCESS;
}

// A lone escape byte is the Esc key: a key with a scan code and no
// character, as terminal firmware reports it. Every other byte is a
// character key.
EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE*, EFI_INPUT_KEY* key)
{
    if (!key)
        return EFI_INVALID_PARAMETER;
    // The service polls: without a waiting byte it returns at once, and key is left as it was.
    if (!uart_rx_ready())
        return EFI_NOT_READY;
    uint8_t byte = uart_getc();
    // One byte is taken per call and nothing is looked up ahead, so the sequence ESC [ A reaches
    // the application as three separate keys.
    if (byte == 0x1B) {
        key->ScanCode = SCAN_ESC;
        key->UnicodeChar = 0;
    } else {
        key->ScanCode = SCAN_NULL;
        key->UnicodeChar = byte;
    }
    return EFI_SUCCESS;
}

// The handle database: which protocol each handle carries.
struct Protocol_entry {
    EFI_HANDLE handle;
    const EFI_GUID* guid;
    void* interface;
};
const EFI_GUID text_output_guid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
const EFI_GUID text_input_guid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
// One row per pair of handle and protocol. The console handle has two rows, which is why
// find_handles has to drop duplicates.
const Protocol_entry protocols[] = {
    {&image_handle_object, &loaded_image_guid, &loaded_image},
    {&console_handle, &text_output_guid, &conout},
    {&console_handle, &text_input_guid, &conin},
};

// An unknown handle and a known handle without the protocol give the same answer, EFI_UNSUPPORTED.
// On failure *interface is not written.
EFI_STATUS find_protocol(EFI_HANDLE handle, EFI_GUID* protocol, void** interface)
{
    if (!handle || !protocol || !interface)
        return EFI_INVALID_PARAMETER;
    for (const Protocol_entry& p : protocols) {
        if (p.handle == handle && same_guid(protocol, *p.guid)) {
            *interface = p.interface;
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, void** interface)
{
    return traced("BootServices.HandleProtocol", guid_tag(protocol),
                  find_protocol(handle, protocol, interface));
}

// The caller may ask for the size first. A search for all handles finds three rows but two
// distinct handles, so it needs 16 bytes; a caller with room for 8 gets EFI_BUFFER_TOO_SMALL and
// reads 16 from *buffer_size.
EFI_STATUS find_handles(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, UINTN* buffer_size,
                        EFI_HANDLE* buffer)
{
    // A search by registration needs a key from RegisterProtocolNotify, which is a trap here, so
    // no valid key can exist.
    if (!buffer_size || (type == ByProtocol && !protocol) || type == ByRegisterNotify)
        return EFI_INVALID_PARAMETER;
    // There cannot be more distinct handles than rows, so this array cannot overflow.
    EFI_HANDLE found[sizeof protocols / sizeof protocols[0]];
    size_t count = 0;
    for (const Protocol_entry& p : protocols) {
        if (type == ByProtocol && !same_guid(protocol, *p.guid))
            continue;
        bool seen = false;
        for (size_t i = 0; i < count; i++)
            seen |= found[i] == p.handle;
        if (!seen)
            found[count++] = p.handle;
    }
    if (count == 0)
        return EFI_NOT_FOUND;
    UINTN need = count * sizeof(EFI_HANDLE);
    UINTN room = *buffer_size;
    *buffer_size = need;
    if (room < need)
        return EFI_BUFFER_TOO_SMALL;
    // Checked after the size, so that a null buffer with size 0 is a valid way to ask how much
    // room is needed.
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, found, need);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, void*,
                                UINTN* buffer_size, EFI_HANDLE* buffer)
{
    return traced("BootServices.LocateHandle", guid_tag(protocol),
                  find_handles(type, protocol, buffer_size, buffer));
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout_seconds, UINT64, UINTN, CHAR16*)
{
    if (timeout_seconds == 0) {
        watchdog_disarm();
        print("fw: watchdog off\n");
    } else {
        // The product would wrap for huge timeouts and arm a far too short watchdog, so it is
        // capped instead. An ordinary 300 s becomes 300000 ms.
        uint64_t ms = timeout_seconds > UINT64_MAX / 1000 ? UINT64_MAX : timeout_seconds * 1000;
        watchdog_arm_ms(ms);
        print("fw: watchdog set to %lu s\n", static_cast<unsigned long>(timeout_seconds));
    }
    return traced("BootServices.SetWatchdogTimer", timeout_seconds, EFI_SUCCESS);
}

// The board keeps no variables the application could ask for.
EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* vendor_guid, UINT32*, UINTN* data_size,
                               void*)
{
    // Wrong arguments are told apart from a missing variable. In both cases *data_size keeps its
    // value.
    bool bad = !name || !vendor_guid || !data_size;
    return traced("RuntimeServices.GetVariable", guid_tag(vendor_guid),
                  bad ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
}

// Pool memory: a fixed area in the OCM, out of the loader's reach. Freed
// blocks are only reused when they were the last ones handed out, which
// covers gnu-efi's allocate-use-free pattern.
alignas(16) uint8_t pool[32 * 1024];
// Offset of the first byte behind the last block. Blocks follow each other without gaps from
// offset 0, so stepping by their sizes ends exactly here.
size_t pool_used;

// Header in front of each block; size includes the header itself. It is 16 bytes long, which keeps
// the memory behind it on a 16-byte boundary.
struct Pool_block {
    uint64_t size;
    uint64_t in_use;
};

EFI_STATUS take_pool(UINTN size, void** buffer)
{
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    // Rounds up to 16 so that the next header is aligned too: 20 bytes become 32, and 48 with the
    // header. A request for 0 bytes takes a header alone and still gets its own address.
    size_t need = sizeof(Pool_block) + ((size + 15) & ~size_t{15});
    // The first test catches sizes that wrapped in the rounding above. UINT64_MAX would give a
    // need of just 16 and pass the second test.
    if (size > sizeof pool || need > sizeof pool - pool_used) {
        print("fw: AllocatePool: no pool memory left for 0x%lx bytes\n", size);
        return EFI_OUT_OF_RESOURCES;
    }
    auto block = reinterpret_cast<Pool_block*>(pool + pool_used);
    *block = {need, 1};
    pool_used += need;
    *buffer = block + 1;
    return EFI_SUCCESS;
}

// The memory type is ignored; all requests share one pool.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void** buffer)
{
    return traced("BootServices.AllocatePool", size, take_pool(size, buffer));
}

// Searches the chain of blocks for the buffer instead of reading a header in front of an arbitrary
// pointer. Null, a pointer into the middle of a block and a second free of the same block
// therefore end in EFI_INVALID_PARAMETER.
EFI_STATUS give_back_pool(void* buffer)
{
    Pool_block* block = nullptr;
    for (size_t at = 0; at < pool_used && !block;) {
        auto b = reinterpret_cast<Pool_block*>(pool + at);
        if (b + 1 == buffer)
            block = b;
        at += b->size;
    }
    if (!block || !block->in_use)
        return EFI_INVALID_PARAMETER;
    block->in_use = 0;
    // Give back every free block at the top.
    while (pool_used) {
        // Headers have no link backwards, so the topmost block is found by walking up from the
        // start each time. With A, B and C allocated, freeing B only marks it; freeing C then
        // removes C and, in the next round, B.
        size_t at = 0, last = 0;
        while (at < pool_used) {
            last = at;
            at += reinterpret_cast<Pool_block*>(pool + at)->size;
        }
        auto top = reinterpret_cast<Pool_block*>(pool + last);
        if (top->in_use)
            break;
        pool_used = last;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void* buffer)
{
    return traced("BootServices.FreePool", reinterpret_cast<uint64_t>(buffer),
                  give_back_pool(buffer));
}

// The memory map: DDR free but for the loaded image, and the firmware's own
// areas in the OCM. Descriptors are 48 bytes apart, as edk2 reports them, so
// a reader that steps by the structure's size misreads the map.
extern "C" char __bss_start[], __stack_top[];

constexpr uint64_t page = 4096;
constexpr UINTN map_descriptor_size = 48;
constexpr uint64_t ram_window = 2048ull << 20;  // DDR below the peripheral space
// The structure takes 40 bytes, which leaves 8 bytes of padding per descriptor. The multiple of 8
// keeps the 64-bit fields aligned in every one of them.
static_assert(map_descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map_descriptor_size % 8 == 0);

struct Map_entry {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t end;  // one past the last byte; both page multiples
    uint64_t attributes;
};
// build_memory_map adds at most seven entries.
Map_entry memory_map[8];
unsigned memory_map_entries;
// Stays the same for the whole run, because nothing changes the map once it is built: pool memory
// comes from an area the map already lists as firmware data.
UINTN memory_map_key = 1;

uint64_t page_down(uint64_t a) { return a & ~(page - 1); }
// 0x1234 becomes 0x2000, while 0x2000 stays as it is.
uint64_t page_up(uint64_t a) { return page_down(a + page - 1); }

void add_map_entry(EFI_MEMORY_TYPE type, uint64_t start, uint64_t end, uint64_t attributes)
{
    // Empty ranges are dropped here, so build_memory_map need not test for them. An image loaded
    // at address 0, for instance, has no free memory below it.
    if (start >= end)
        return;
    if (memory_map_entries == sizeof memory_map / sizeof memory_map[0])
        firmware_error("memory map: more than %u entries",
                       static_cast<unsigned>(sizeof memory_map / sizeof memory_map[0]));
    memory_map[memory_map_entries++] = {type, start, end, attributes};
}

void build_memory_map(const Loaded_image& image)
{
    // Memory above the window is left out: with 4 GiB fitted, the map shows 2 GiB.
    uint64_t ram = params.ram_size < ram_window ? params.ram_size : ram_window;
    // The image is rounded outwards, so a page it fills only in part is not offered as free
    // memory.
    uint64_t image_start = page_down(image.base);
    uint64_t image_end = page_up(image.base + image.size);
    uint64_t ocm_data = page_down(reinterpret_cast<uint64_t>(__bss_start));
    uint64_t ocm_free = page_up(reinterpret_cast<uint64_t>(__stack_top));
    // Starting from zero lets the map be built anew. The entries below are added in ascending
    // order of address.
    memory_map_entries = 0;
    add_map_entry(EfiConventionalMemory, 0, image_start, EFI_MEMORY_WB);
    add_map_entry(EfiLoaderCode, image_start, image_end, EFI_MEMORY_WB);
    add_map_entry(EfiConventionalMemory, image_end, ram, EFI_MEMORY_WB);
    // Code, read-only data and initialised data; then .bss with the pool, the
    // page tables and the stack the application runs on.
    add_map_entry(EfiBootServicesCode, FW_OCM_BASE, ocm_data, EFI_MEMORY_WB);
    add_map_entry(EfiBootServicesData, ocm_data, ocm_free, EFI_MEMORY_WB);
    add_map_entry(EfiConventionalMemory, ocm_free, FW_HANDOFF_ADDRESS, EFI_MEMORY_WB);
    // The hand-off and parameter pages outlive the boot services.
    add_map_entry(EfiRuntimeServicesData, FW_HANDOFF_ADDRESS, 1ull << 32,
                  EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
}

EFI_STATUS copy_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                           UINTN* descriptor_size, UINT32* version)
{
    if (!size)
        return EFI_INVALID_PARAMETER;
    // Seven entries need 336 bytes. The size is stored before the other pointers are checked, so a
    // first call with size 0 and a null map learns it.
    UINTN need = memory_map_entries * map_descriptor_size;
    UINTN room = *size;
    *size = need;
    if (room < need)
        return EFI_BUFFER_TOO_SMALL;
    if (!map || !key || !descriptor_size || !version)
        return EFI_INVALID_PARAMETER;
    // Byte arithmetic is needed because descriptors are 48 bytes apart; indexing map directly
    // would step by 40.
    auto out = reinterpret_cast<uint8_t*>(map);
    // Clears the padding as well, which the copies of 40 bytes below do not reach.
    memset(out, 0, need);
    for (unsigned i = 0; i < memory_map_entries; i++) {
        const Map_entry& e = memory_map[i];
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = e.type;
        d.PhysicalStart = e.start;
        d.VirtualStart = 0;
        // The end is exclusive, so [0x1000, 0x4000) gives 3 pages.
        d.NumberOfPages = (e.end - e.start) / page;
        d.Attribute = e.attributes;
        memcpy(out + i * map_descriptor_size, &d, sizeof d);
        if (params.flags & FW_FLAG_TRACE_SERVICES)
            print("fw: trace:   memory type %u [0x%lx, 0x%lx)\n", e.type, e.start, e.end);
    }
    *key = memory_map_key;
    *descriptor_size = map_descriptor_size;
    *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version)
{
    // Read beforehand, as copy_memory_map overwrites *size and the trace is to show what the
    // caller passed.
    UINTN room = size ? *size : 0;
    return traced("BootServices.GetMemoryMap", room,
                  copy_memory_map(size, map, key, descriptor_size, version));
}

// Widens the options to 16-bit characters. Text that does not fit is cut so that the terminator
// still has room.
void set_load_options(const char* options)
{
    size_t n = 0;
    while (n + 1 < FW_LOAD_OPTIONS_SIZE && options[n]) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
        load_options_ucs2[n] = static_cast<uint8_t>(options[n]);
        n++;
    }
    load_options_ucs2[n] = 0;
    loaded_image.LoadOptions = n ? load_options_ucs2 : nullptr;
    // The size is in bytes and counts the terminator: two characters give 6.
    loaded_image.LoadOptionsSize = n ? static_cast<UINT32>((n + 1) * sizeof(CHAR16)) : 0;
}

} // namespace

// The same address as in the first row of protocols, so the application can ask this handle for
// its loaded image protocol.
void* image_handle() { return &image_handle_object; }

// The order matters: traps first, since they cover every function slot, then the real services
// over them, and the checksums at the very end.
void* build_system_table(const Loaded_image& image, uint32_t acpi, const char* load_options)
{
    fill_with_traps<boot_group>(&boot_services.RaiseTPL, boot_service_names);
    fill_with_traps<runtime_group>(&runtime_services.GetTime, runtime_service_names);
    fill_with_traps<conout_group>(&conout.Reset, conout_names);
    fill_with_traps<conin_group>(&conin.Reset, conin_names);
    fill_with_traps<loaded_image_group>(&loaded_image.Unload, loaded_image_names);

    boot_services.HandleProtocol = handle_protocol;
    boot_services.LocateHandle = locate_handle;
    boot_services.SetWatchdogTimer = set_watchdog_timer;
    boot_services.GetMemoryMap = get_memory_map;
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    runtime_services.GetVariable = get_variable;
    conout.OutputString = output_string;
    conout.Mode = &conout_mode;
    // One mode exists, number 0; the current mode in the structure is left at zero to match.
    conout_mode.MaxMode = 1;
    conout_mode.Attribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
    conin.ReadKeyStroke = read_key_stroke;
    // Serves as an opaque event value. Waiting on it ends the run, as WaitForEvent and CheckEvent
    // are still traps.
    conin.WaitForKey = &key_event;

    loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image.SystemTable = &system_table;
    loaded_image.ImageBase = reinterpret_cast<void*>(image.base);
    loaded_image.ImageSize = image.size;
    loaded_image.ImageCodeType = EfiLoaderCode;
    loaded_image.ImageDataType = EfiLoaderData;
    set_load_options(load_options);
    build_memory_map(image);

    // Counts what is published and is the next free index. With both flags the 2.0 pointer comes
    // first; with FW_ACPI_10 alone the older one takes entry 0.
    unsigned entries = 0;
    if (acpi & FW_ACPI_20) {
        make_rsdp(rsdp_20, 2);
        config_table[entries++] = {acpi_20_guid, &rsdp_20};
    }
    if (acpi & FW_ACPI_10) {
        make_rsdp(rsdp_10, 0);
        config_table[entries++] = {acpi_10_guid, &rsdp_10};
    }

    // The bound includes the terminating zero, which the 16-bit copy needs as well.
    for (size_t i = 0; i < sizeof vendor_ascii; i++)
        vendor[i] = static_cast<uint8_t>(vendor_ascii[i]);
    system_table.FirmwareVendor = vendor;
    system_table.FirmwareRevision = 1;
    system_table.ConsoleInHandle = &console_handle;
    system_table.ConIn = &conin;
    system_table.ConsoleOutHandle = &console_handle;
    system_table.ConOut = &conout;
    system_table.StandardErrorHandle = &console_handle;
    system_table.StdErr = &conout;
    system_table.RuntimeServices = &runtime_services;
    system_table.BootServices = &boot_services;
    system_table.NumberOfTableEntries = entries;
    system_table.ConfigurationTable = entries ? config_table : nullptr;

    // The system table's CRC covers the addresses of the other two tables, not their contents, so
    // these three calls may stand in any order among themselves.
    seal(boot_services.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof boot_services);
    seal(runtime_services.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof runtime_services);
    seal(system_table.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof system_table);
    return &system_table;
}
