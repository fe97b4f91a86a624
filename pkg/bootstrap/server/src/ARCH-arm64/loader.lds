/*
 * Link layout of the loader image, after gnu-efi's elf_aarch64_efi.lds.
 *
 * The PE file is the byte image of this link from address 0: the start-up
 * stub's hand-made PE header sits at 0 and describes two sections,
 * .text (0x1000 up to _data: code, read-only data, the dynamic section) and
 * .data (_data up to _edata: writable data, constructor tables, the platform
 * table, the thread-local block and the dynamic relocation records). Nothing
 * the program uses at run time may lie outside these two; the image checks
 * at its entry that the firmware loaded both whole.
 */
OUTPUT_FORMAT("elf64-littleaarch64", "elf64-littleaarch64", "elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)
SECTIONS
{
  .text 0x0 : {
    _text = .;
    KEEP(*(.text.head))
    /* Right behind the entry: the check that the firmware loaded the whole
       image, which runs before the self-relocation. */
    *(.text.image_check)
    *(.rodata.image_check)
    *(.text)
    *(.text.*)
    *(.gnu.linkonce.t.*)
    *(.srodata)
    *(.rodata*)
    . = ALIGN(16);
  }
  _etext = .;
  /* The start-up stub's PE header fills the first page; its code section
     begins behind it, with the entry. */
  _code_start = _text + 0x1000;
  _text_size = . - _text;
  .dynamic : { *(.dynamic) }

  .data : ALIGN(4096)
  {
    _data = .;
    *(.sdata)
    *(.data)
    *(.data1)
    *(.data.*)
    *(.got.plt)
    *(.got)

    /* The three constructor tables, walked by efi_main in this order. */
    . = ALIGN(8);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __ctors_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;
    /* Destructors never run; kept only so that nothing refers to a lost section. */
    KEEP(*(.fini_array .fini_array.* .dtors .dtors.*))

    . = ALIGN(8);
    __start_platform_table = .;
    KEEP(*(platform_table))
    __stop_platform_table = .;

    /* The firmware does not clear a .bss section, so zeroed data is stored here. */
    . = ALIGN(16);
    _bss = .;
    *(.sbss)
    *(.scommon)
    *(.dynbss)
    *(.bss)
    *(.bss.*)
    *(COMMON)
    . = ALIGN(16);
    _bss_end = .;

    /* AArch64 local-exec layout: the thread-local block begins 16 bytes
       (a control block) above the thread pointer. */
    _tls_thread_pointer = .;
    . += 16;
  }

  /*
   * The C library keeps errno in thread-local storage. The loader's only
   * thread uses the image's block in place: one output section for
   * initialised and zeroed thread-locals, with its room reserved behind it
   * (the linker does not advance past zeroed thread-local data by itself).
   * The reserved bytes are zeros in the file.
   */
  .tdata : ALIGN(16)
  {
    *(.tdata .tdata.* .gnu.linkonce.td.*)
    *(.tbss .tbss.* .gnu.linkonce.tb.* .tcommon)
  }
  . = ADDR(.tdata) + SIZEOF(.tdata);
  ASSERT(ADDR(.tdata) == _tls_thread_pointer + MAX(16, ALIGNOF(.tdata)),
         "thread-local block not where the thread pointer expects it")

  /* All dynamic relocation records, read by the start-up stub. */
  .rela.dyn : { *(.rela.dyn) *(.rela.*) *(.rela*) }
  . = ALIGN(4096);
  _edata = .;
  _data_size = . - _data;

  /* Link-time only: not copied into the PE file. */
  . = ALIGN(4096);
  .dynsym : { *(.dynsym) }
  . = ALIGN(4096);
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  . = ALIGN(4096);
  .note.gnu.build-id : { *(.note.gnu.build-id) }
  /DISCARD/ :
  {
    *(.rel.reloc)
    *(.eh_frame)
    *(.eh_frame_hdr)
    *(.note.GNU-stack)
    *(.interp)
  }
  .comment 0 : { *(.comment) }
}
