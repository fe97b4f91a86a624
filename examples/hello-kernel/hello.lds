/* The example kernel, placed by physical address. On the ZCU102, 2 MiB is
   free RAM on the emulated board and clear of the stand-in root pager (4 MiB) and root task
   (6 MiB) and of the modules, which the loader packs behind -modaddr
   (0x01100000 by default); on QEMU virt 0x49200000 lies in the RAM the
   virt stand-ins use. The KIP page and the kernel options record are
   in the loaded data and marked by their own program headers: type 0x10
   (KIP) and 0x11 (kernel options). */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  kip 0x10 FLAGS(6);
  koptions 0x11 FLAGS(6);
}

SECTIONS
{
  /* HELLO_BASE: the Makefile's choice per board (--defsym). */
  . = DEFINED(HELLO_BASE) ? HELLO_BASE : 0x00200000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN(4096);
  .kip : { KEEP(*(.kip)) } :data :kip
  .koptions : { KEEP(*(.koptions)) } :data :koptions
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.* COMMON) } :data

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
