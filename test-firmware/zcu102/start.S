// Entry from QEMU (-kernel fw.elf): the processor is at EL1, or at EL2 with
// virtualization=on, MMU and caches off. Sets up the stack and the vectors
// and calls fw_main.

    .section .text.start, "ax"
    .global _start
_start:
    ldr     x0, =__stack_top
    mov     sp, x0
    ldr     x0, =__bss_start
    ldr     x1, =__bss_end
1:  cmp     x0, x1
    b.hs    2f
    str     xzr, [x0], #8
    b       1b
2:  adr     x1, vectors
    mrs     x0, CurrentEL
    cmp     x0, #(2 << 2)
    b.eq    3f
    msr     vbar_el1, x1
    b       4f
3:  msr     vbar_el2, x1
4:  isb
    bl      fw_main
5:  wfi
    b       5b

// Exception vectors: every entry saves the interrupted registers in a frame
// on the current stack and calls exception_entry(frame, vector index). When
// it returns, the frame (possibly changed) is restored and execution goes on.
    .equ    FRAME_SIZE, 272

    .macro vector index
    .balign 0x80
    sub     sp, sp, #FRAME_SIZE
    stp     x0, x1, [sp, #0]
    mov     x0, #\index
    b       save_and_handle
    .endm

    .balign 2048
vectors:
    vector 0
    vector 1
    vector 2
    vector 3
    vector 4
    vector 5
    vector 6
    vector 7
    vector 8
    vector 9
    vector 10
    vector 11
    vector 12
    vector 13
    vector 14
    vector 15

save_and_handle:
    stp     x2, x3, [sp, #16]
    stp     x4, x5, [sp, #32]
    stp     x6, x7, [sp, #48]
    stp     x8, x9, [sp, #64]
    stp     x10, x11, [sp, #80]
    stp     x12, x13, [sp, #96]
    stp     x14, x15, [sp, #112]
    stp     x16, x17, [sp, #128]
    stp     x18, x19, [sp, #144]
    stp     x20, x21, [sp, #160]
    stp     x22, x23, [sp, #176]
    stp     x24, x25, [sp, #192]
    stp     x26, x27, [sp, #208]
    stp     x28, x29, [sp, #224]
    str     x30, [sp, #240]
    mrs     x2, CurrentEL
    cmp     x2, #(2 << 2)
    b.eq    1f
    mrs     x2, elr_el1
    mrs     x3, spsr_el1
    b       2f
1:  mrs     x2, elr_el2
    mrs     x3, spsr_el2
2:  stp     x2, x3, [sp, #248]
    mov     x1, x0
    mov     x0, sp
    bl      exception_entry
    ldp     x2, x3, [sp, #248]
    mrs     x4, CurrentEL
    cmp     x4, #(2 << 2)
    b.eq    3f
    msr     elr_el1, x2
    msr     spsr_el1, x3
    b       4f
3:  msr     elr_el2, x2
    msr     spsr_el2, x3
4:  ldp     x0, x1, [sp, #0]
    ldp     x2, x3, [sp, #16]
    ldp     x4, x5, [sp, #32]
    ldp     x6, x7, [sp, #48]
    ldp     x8, x9, [sp, #64]
    ldp     x10, x11, [sp, #80]
    ldp     x12, x13, [sp, #96]
    ldp     x14, x15, [sp, #112]
    ldp     x16, x17, [sp, #128]
    ldp     x18, x19, [sp, #144]
    ldp     x20, x21, [sp, #160]
    ldp     x22, x23, [sp, #176]
    ldp     x24, x25, [sp, #192]
    ldp     x26, x27, [sp, #208]
    ldp     x28, x29, [sp, #224]
    ldr     x30, [sp, #240]
    add     sp, sp, #FRAME_SIZE
    eret

// Fills [start, end) with the 64-bit pattern, 64 bytes per step; both ends
// 64-byte aligned. A plain loop would make a 2 GiB fill take seconds.
//   x0 = start, x1 = end, x2 = pattern
    .text
    .global fill_pattern64
fill_pattern64:
    mov     x3, x2
1:  cmp     x0, x1
    b.hs    2f
    stp     x2, x3, [x0]
    stp     x2, x3, [x0, #16]
    stp     x2, x3, [x0, #32]
    stp     x2, x3, [x0, #48]
    add     x0, x0, #64
    b       1b
2:  ret

    .section .note.GNU-stack, "", %progbits
