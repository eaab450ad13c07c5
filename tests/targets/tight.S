/* Three tight loops of the kind every firmware has, for timing instruction
   engines (TIGHT selects one): registers only, SRAM words, and reads of a
   peripheral register. Each prints a checksum of what it computed through
   semihosting and exits, so that the board and QEMU run the same image. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a"
    .word __stack
    .word reset + 1
    .rept 14
    .word trap + 1
    .endr

    .text
    .thumb_func
trap:
    b trap

    .global reset
    .thumb_func
reset:
    movw r0, #0x5678
    movt r0, #0x1234
    movw r1, #0xdef0
    movt r1, #0x9abc
    movw r2, #0xf00d
    movt r2, #0x0bad
    movs r3, #0
    movs r4, #5
    ldr r5, =buffer
#if TIGHT == 1
    /* 7 ALU ops, then the count: 16 bytes from the head to the branch. */
    ldr r7, =100000000
1:  adds r0, r0, r1
    eors r1, r2
    lsls r3, r0, #3
    adds r2, r2, r3
    bics r1, r4
    subs r3, r2, r0
    orrs r0, r3
    subs r7, #1
    bne 1b
    eors r0, r1
    eors r0, r2
#elif TIGHT == 2
    /* A word in SRAM loaded, added to, stored and read again. */
    ldr r7, =50000000
    str r1, [r5]
1:  ldr r3, [r5]
    adds r3, r3, r7
    str r3, [r5]
    ldr r0, [r5, #4]
    subs r7, #1
    bne 1b
    ldr r0, [r5]
#else
    /* GPIOA's input data register (reads zero on both: its clock is off). */
    ldr r6, =0x40010808
    ldr r7, =10000000
1:  ldr r3, [r6]
    subs r7, #1
    bne 1b
    adds r0, r0, r3
#endif
    /* "checksum " and eight hex digits, then exit. */
    ldr r1, =line
    movs r2, #8
2:  lsrs r3, r0, #28
    cmp r3, #10
    ite lo
    addlo r3, #'0'
    addhs r3, #'a' - 10
    strb r3, [r1, #9]
    adds r1, #1
    lsls r0, r0, #4
    subs r2, #1
    bne 2b
    movs r0, #0x04          /* SYS_WRITE0 */
    ldr r1, =line
    bkpt 0xab
    movs r0, #0x18          /* SYS_EXIT */
    ldr r1, =0x20026        /* ADP_Stopped_ApplicationExit */
    bkpt 0xab
    b trap
    .ltorg

    .data
line:
    .ascii "checksum 00000000\n\0"
    .bss
    .align 2
buffer:
    .space 8
