/*
 * What the ZCU102 test firmware shares with the runner, the planner, the
 * tests and the payloads.
 *
 * The firmware lives in the on-chip memory (OCM, 0xFFFC0000-0xFFFFFFFF),
 * which the loader never counts as RAM, so nothing the loader does to DDR
 * can disturb it. Two fixed pages at the top of the OCM carry data in and
 * out of a run:
 *
 *   FW_HANDOFF_ADDRESS  written by the firmware just before it calls the
 *                       application: what a later stage (a stand-in kernel,
 *                       a benchmark) may want to know about the run.
 *   FW_PARAMS_ADDRESS   written by QEMU before the firmware starts
 *                       (-device loader,addr=0xFFFFF000,file=...): the
 *                       parameters of this run.
 *
 * All fields are little-endian and naturally aligned. Plain C so that C and
 * C++ payloads can include it.
 */
#ifndef Q9_TEST_FIRMWARE_FW_ABI_H
#define Q9_TEST_FIRMWARE_FW_ABI_H

#include <stdint.h>

#define FW_OCM_BASE 0xFFFC0000u
#define FW_HANDOFF_ADDRESS 0xFFFFE000u
#define FW_PARAMS_ADDRESS 0xFFFFF000u

#define FW_PARAMS_MAGIC 0x4D52415057463951ull /* "Q9FWPARM" */
#define FW_PARAMS_VERSION 3u
#define FW_HANDOFF_MAGIC 0x444E414857463951ull /* "Q9FWHAND" */

/* Fw_params.acpi: which ACPI entries the configuration table gets. */
#define FW_ACPI_20 (1u << 0) /* EFI_ACPI_20_TABLE_GUID */
#define FW_ACPI_10 (1u << 1) /* ACPI_TABLE_GUID */

/* Fw_params.flags */
#define FW_FLAG_RAM_REPEATS (1u << 0)    /* RAM repeats at ram_size up to 2 GiB */
#define FW_FLAG_SELFTEST_FAULT (1u << 1) /* fault in the firmware itself */
/* print each service call except OutputString and ReadKeyStroke */
#define FW_FLAG_TRACE_SERVICES (1u << 2)

/*
 * Fw_params.protection: whether free memory can be executed. With the model
 * on, RAM is execute-never in the firmware's page tables except where the
 * memory map says loader code (the loaded image, pages claimed with
 * AllocatePages as EfiLoaderCode), as firmware with memory protection maps
 * it. 0 in the block means the default below.
 */
#define FW_PROTECTION_OFF 1u /* all RAM executable */
#define FW_PROTECTION_ON 2u  /* free RAM execute-never until claimed as code */

/*
 * Fw_params.reset: what resets the board. 0 in the block means the default
 * below. Either way ResetSystem resets.
 */
#define FW_RESET_BY_WRITES 1u /* 0xDF0D to 0xF8000008, then 1 to 0xF8000200 */
/* those writes change nothing, as on the board; each is logged */
#define FW_RESET_LIKE_BOARD 2u

/* The defaults of a run that does not choose: as a UEFI firmware with
 * memory protection on a real ZCU102 behaves. */
#define FW_DEFAULT_PROTECTION FW_PROTECTION_ON
#define FW_DEFAULT_RESET FW_RESET_LIKE_BOARD

/*
 * Fw_params.refused_begin, refused_end: the byte range [begin, end) whose
 * pages the firmware will not hand out although its memory map shows them
 * free, as firmware that took them for itself meanwhile (or a buggy one)
 * behaves: AllocatePages at an address whose pages overlap it fails with
 * EFI_OUT_OF_RESOURCES and the map stays as it was; the other allocation
 * kinds pass over it. 0/0: none.
 */

#define FW_LOAD_OPTIONS_SIZE 256u

/* The default watchdog, armed when the application starts (milliseconds). */
#define FW_DEFAULT_WATCHDOG_MS 300000u

struct Fw_params {
  uint64_t magic;                          /* FW_PARAMS_MAGIC */
  uint32_t version;                        /* FW_PARAMS_VERSION */
  uint32_t size;                           /* bytes of this block */
  uint64_t seed;                           /* RAM fill pattern seed */
  uint64_t load_address;                   /* where the PE image is loaded */
  uint64_t staging_address;                /* where QEMU put the raw image file */
  uint64_t staging_size;                   /* its size in bytes */
  uint64_t ram_size;                       /* bytes of RAM at address 0 (QEMU -m) */
  uint32_t acpi;                           /* FW_ACPI_* */
  uint32_t watchdog_ms;                    /* 0: FW_DEFAULT_WATCHDOG_MS */
  uint32_t flags;                          /* FW_FLAG_* */
  uint32_t protection;                     /* FW_PROTECTION_*; 0: FW_DEFAULT_PROTECTION */
  uint32_t reset;                          /* FW_RESET_*; 0: FW_DEFAULT_RESET */
  uint32_t reserved;                       /* 0 */
  uint64_t refused_begin;                  /* first byte; 0/0: none */
  uint64_t refused_end;                    /* one past the last byte */
  char load_options[FW_LOAD_OPTIONS_SIZE]; /* ASCII, NUL-terminated; the
                                              application's LoadOptions */
};

struct Fw_handoff {
  uint64_t magic;             /* FW_HANDOFF_MAGIC */
  uint32_t version;           /* 1 */
  uint32_t size;              /* bytes of this block */
  uint64_t counter_at_entry;  /* CNTVCT_EL0 right before the entry call */
  uint64_t counter_frequency; /* CNTFRQ_EL0 */
  uint64_t load_address;      /* the image's load address */
  uint64_t image_size;        /* its SizeOfImage */
  uint64_t system_table;      /* the EFI system table handed to it */
  uint64_t seed;              /* the RAM fill seed of this run */
  uint64_t fill_pattern;      /* the 64-bit word RAM was filled with */
};

/*
 * How the firmware ends a run: a semihosting exit with one of these codes
 * (QEMU's exit status), after the end-of-run line on the UART:
 *
 *   fw: end of run: <outcome>[ <detail>] conout-chars=<n>
 *
 * <n> counts the characters that went out through ConOut.OutputString, so a
 * test can tell what the application printed through the firmware from what
 * it printed through its own UART driver. Codes below 10 are left to
 * payloads that end the run themselves.
 */
#define FW_EXIT_RETURNED 10            /* "returned status=0x..." */
#define FW_EXIT_RESET 11               /* "reset"[ "ResetSystem <type>"] */
#define FW_EXIT_EXCEPTION 12           /* "exception" */
#define FW_EXIT_WATCHDOG 13            /* "watchdog" */
#define FW_EXIT_UNSUPPORTED_SERVICE 14 /* "unsupported-service <name>" */
#define FW_EXIT_FIRMWARE_ERROR 15      /* "firmware-error <reason>" */

#endif
