// The stand-in kernel's exception vectors, installed only around its check
// that no interrupt is pending once the firmware is gone. An IRQ or FIQ is
// counted and returns with both masked (the stand-in cannot acknowledge a
// source it does not know); anything else ends the run with a report.
	.macro	set_masked_in_spsr
	mrs	x0, CurrentEL
	cmp	x0, #8
	b.eq	1f
	mrs	x1, spsr_el1
	orr	x1, x1, #0xc0
	msr	spsr_el1, x1
	b	2f
1:	mrs	x1, spsr_el2
	orr	x1, x1, #0xc0
	msr	spsr_el2, x1
2:
	.endm

	.macro	count_interrupt
	.balign	0x80
	stp	x0, x1, [sp, #-16]!
	adrp	x0, standin_interrupts_taken
	ldr	x1, [x0, :lo12:standin_interrupts_taken]
	add	x1, x1, #1
	str	x1, [x0, :lo12:standin_interrupts_taken]
	set_masked_in_spsr
	ldp	x0, x1, [sp], #16
	eret
	.endm

	.macro	unexpected offset
	.balign	0x80
	mov	x0, #\offset
	b	standin_unexpected_exception
	.endm

	.section .text.vectors, "ax"
	.balign	0x800
	.global	standin_vectors
standin_vectors:
	unexpected 0x000	// current EL with SP0: synchronous
	count_interrupt		// IRQ
	count_interrupt		// FIQ
	unexpected 0x180	// SError
	unexpected 0x200	// current EL with SPx: synchronous
	count_interrupt		// IRQ
	count_interrupt		// FIQ
	unexpected 0x380	// SError
	unexpected 0x400	// lower EL, AArch64
	unexpected 0x480
	unexpected 0x500
	unexpected 0x580
	unexpected 0x600	// lower EL, AArch32
	unexpected 0x680
	unexpected 0x700
	unexpected 0x780

	.bss
	.balign	8
	.global	standin_interrupts_taken
standin_interrupts_taken:
	.quad	0
