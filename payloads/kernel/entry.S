// Entry of the stand-in kernel: called by the loader like a function without
// arguments. Takes the counter first (and, on the generic platform, the
// interrupt mask as the loader left it), then its own stack.
	.section .text.start, "ax"
	.global _start
	.type _start, %function
_start:
	isb
	mrs	x1, cntvct_el0
	adr	x0, _start
#if STANDIN_MACHINE_FROM_LOADER
	mrs	x2, daif
#endif
	adrp	x2, standin_stack_top
	add	x2, x2, :lo12:standin_stack_top
	mov	sp, x2
	bl	standin_main
1:	wfi
	b	1b
	.size _start, . - _start

	.section .bss.stack, "aw", %nobits
	.balign 16
	.space 16384
	.global standin_stack_top
standin_stack_top:
