// Entry of the stand-in kernel: called by the loader like a function without
// arguments. Takes the counter and the interrupt mask as the loader left
// them first, then its own stack.
	.section .text.start, "ax"
	.global _start
	.type _start, %function
_start:
	isb
	mrs	x1, cntvct_el0
	adr	x0, _start
	mrs	x2, daif
	adrp	x3, standin_stack_top
	add	x3, x3, :lo12:standin_stack_top
	mov	sp, x3
	bl	standin_main
1:	wfi
	b	1b
	.size _start, . - _start

	.section .bss.stack, "aw", %nobits
	.balign 16
	.space 16384
	.global standin_stack_top
standin_stack_top:
