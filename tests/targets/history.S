@ Going back in time under a debugger: a run of instruction kinds with an
@ exception entry and return in it, then a variable written three times
@ with countdown delays and SysTick interrupts between the writes.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a"
    .word __stack
    .word reset
    .word trap, trap, trap, trap, trap, 0, 0, 0, 0
    .word svc_handler, trap, 0, trap, systick_handler

    .bss
    .align 2
    .global area, counter, ticks
area:    .space 16
counter: .space 4
ticks:   .space 4

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =area
    movs r1, #7
    movs r2, #0
    str r2, [r0, #4]
    .global kinds
kinds:
    adds r1, r1, #5             @ data processing, flags
    str r1, [r0]                @ a store
    ldr r2, [r0]                @ a load
    push {r1, r2, lr}           @ a store of several
    muls r2, r1, r2             @ a multiply
    pop {r3, r4, r5}            @ a load of several
    cmp r1, #12
    ite eq                      @ an IT block
    addeq r6, r1, #1
    subne r6, r1, #1
    lsls r7, r1, #28            @ a shift into the carry
    stmia r0!, {r1-r3}          @ writeback
    svc #1                      @ exception entry; its handler returns
    mrs r8, psr
    .global kinds_end
kinds_end:
    @ SysTick every 5000 cycles with its interrupt; then the three writes.
    ldr r0, =0xE000E010
    ldr r1, =4999
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    ldr r4, =counter
    movs r5, #1
writes:
    str r5, [r4]                @ counter = 1, 2, 3
    ldr r0, =20000
delay:
    subs r0, #1
    bne delay
    adds r5, #1
    cmp r5, #3
    ble writes
    .global done
done:
    b done

    .thumb_func
svc_handler:
    adds r12, r12, #1
    bx lr

    .thumb_func
systick_handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
trap:
    b trap
    .pool
