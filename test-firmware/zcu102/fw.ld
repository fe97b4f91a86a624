/* The test firmware runs from the on-chip memory (OCM). Its top two pages
   are the handoff and parameter blocks of fw_abi.h. */
ENTRY(_start)
MEMORY {
    ocm (rwx) : ORIGIN = 0xFFFC0000, LENGTH = 0x3E000
}
SECTIONS {
    .text : { *(.text.start) *(.text*) } > ocm
    .rodata : { *(.rodata*) } > ocm
    .data : { *(.data*) } > ocm
    .bss (NOLOAD) : ALIGN(16) {
        __bss_start = .;
        *(.bss*) *(COMMON)
        . = ALIGN(4096);
        *(.page_tables)
        __bss_end = .;
    } > ocm
    /* UEFI gives an AArch64 application at least 128 KiB of stack. */
    .stack (NOLOAD) : ALIGN(16) {
        . += 0x20000;
        __stack_top = .;
    } > ocm
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
