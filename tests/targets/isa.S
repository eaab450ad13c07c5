/* Routines that exercise the Cortex-M3's instruction set class by class, for
   comparing instruction engines: each mixes every result and flag into a
   checksum it returns, so that one wrong bit anywhere changes the answer.
   And routines that must fault, one way each. */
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

    .global reset
    .thumb_func
reset:
    b reset

    .thumb_func
trap:
    b trap

/* mix: r0 = (r0 rotated by 5) ^ r1 + flags; clobbers r1 */
    .macro mix reg
    mrs r1, apsr
    eor r0, r1, r0, ror #27
    add r0, r0, \reg
    .endm

/* isa_alu(seed): data processing, shifts, bit fields, saturation, multiply, divide. */
    .global isa_alu
    .thumb_func
isa_alu:
    push {r4-r11, lr}
    mov r2, r0
    movw r3, #0x5a5a
    movt r3, #0xa5a5
    mov r0, #0
    mov r12, #24
1:
    adds r4, r2, r3
    mix r4
    adcs r5, r4, r2, lsl #3
    mix r5
    sbcs r6, r5, r3, lsr #7
    mix r6
    rsbs r7, r6, #0x3fc00
    mix r7
    subs r4, r7, #1
    mix r4
    cmp r4, r5
    ite hi
    movhi r8, r4
    movls r8, r5
    mix r8
    cmn r6, r7
    itet ge
    eorge r9, r6, r7
    biclt r9, r6, r7
    orrge r9, r9, #0xff00
    mix r9
    teq r8, r9, asr #2
    mix r9
    tst r9, #0x80000000
    mix r9
    lsls r10, r9, #5
    mix r10
    lsrs r10, r9, #31
    mix r10
    asrs r10, r9, #3
    mix r10
    rors r10, r9, #11
    mix r10
    rrxs r10, r9
    mix r10
    and r11, r2, #7
    lsl r10, r9, r11
    mix r10
    lsrs r10, r9, r11
    mix r10
    asrs r10, r9, r11
    mix r10
    rors r10, r9, r11
    mix r10
    mvns r10, r9
    mix r10
    orn r10, r9, #0x00ff00ff
    mix r10
    eors r10, r9, #0x3f000000
    mix r10
    clz r10, r9
    mix r10
    rbit r10, r9
    mix r10
    rev r10, r9
    mix r10
    rev16 r10, r9
    mix r10
    revsh r10, r9
    mix r10
    ubfx r10, r9, #5, #11
    mix r10
    sbfx r10, r9, #3, #17
    mix r10
    mov r10, r3
    bfi r10, r9, #8, #12
    mix r10
    bfc r10, #4, #20
    mix r10
    ssat r10, #12, r9, asr #7
    mix r10
    usat r10, #9, r9, lsl #2
    mix r10
    sxtb r10, r9
    mix r10
    sxth r10, r9, ror #8
    mix r10
    uxtb r10, r9, ror #16
    mix r10
    uxth r10, r9
    mix r10
    mov r4, r10
    muls r4, r6, r4
    mix r4
    mul r10, r9, r10
    mix r10
    mla r10, r9, r2, r3
    mix r10
    mls r10, r9, r2, r3
    mix r10
    umull r10, r11, r9, r3
    mix r10
    mix r11
    smull r10, r11, r9, r3
    mix r10
    mix r11
    umlal r10, r11, r2, r9
    mix r10
    mix r11
    smlal r10, r11, r2, r9
    mix r10
    mix r11
    udiv r10, r9, r2
    mix r10
    sdiv r10, r9, r2
    mix r10
    and r11, r2, #3
    udiv r10, r9, r11       /* zero now and then: the quotient is 0 */
    mix r10
    sdiv r10, r3, r11
    mix r10
    add r10, sp, #16
    mov r11, sp
    sub r10, r10, r11
    mix r10
    addw r10, r9, #0xabc
    subw r10, r10, #0x123
    mix r10
    adr r10, 1b
    mix r10
    /* next round */
    eor r2, r2, r0, ror #13
    add r3, r3, r0
    subs r12, r12, #1
    bne 1b
    pop {r4-r11, pc}

/* isa_mem(buf): loads and stores in every addressing mode, over a 256-byte buffer. */
    .global isa_mem
    .thumb_func
isa_mem:
    push {r4-r11, lr}
    mov r12, r0
    mov r0, #0
    /* fill */
    mov r2, #0
    movw r3, #0x1234
    movt r3, #0x89ab
2:
    str r3, [r12, r2]
    ror r3, r3, #3
    add r3, r3, r2
    adds r2, #4
    cmp r2, #256
    blt 2b
    mov r4, r12
    mov r2, #16
3:
    ldr r5, [r4]
    mix r5
    ldrb r6, [r4, #3]
    mix r6
    ldrh r7, [r4, #6]
    mix r7
    ldrsb r8, [r4, #1]
    mix r8
    ldrsh r9, [r4, #2]
    mix r9
    ldr r5, [r4, #4]!
    mix r5
    ldr r6, [r4], #4
    mix r6
    ldrb r7, [r4, #-1]
    mix r7
    ldr.w r8, [r4, #100]
    mix r8
    ldrsb.w r9, [r4, #-3]
    mix r9
    and r10, r5, #7
    ldr r11, [r12, r10, lsl #2]
    mix r11
    ldrh r11, [r12, r10, lsl #1]
    mix r11
    ldrd r10, r11, [r4, #8]
    mix r10
    mix r11
    strd r11, r10, [r4, #16]
    ldrd r10, r11, [r4], #8
    mix r10
    mix r11
    strb r5, [r4, #2]
    strh r6, [r4, #6]
    str r7, [r4, #-8]!
    strh.w r8, [r4], #2
    strb.w r9, [r4, #-1]!
    add r4, r4, #3
    bic r4, r4, #3
    ldm r4, {r5-r8}
    mix r5
    mix r8
    add r5, r5, r0
    stmdb r4!, {r5-r7}
    ldmia r4!, {r6-r8}
    mix r6
    mix r7
    mix r8
    push {r5, r6}
    pop {r7, r8}
    mix r7
    mix r8
    ldrex r9, [r12]
    add r9, r9, #1
    strex r10, r9, [r12]
    mix r10
    strex r10, r9, [r12]     /* no reservation: fails */
    mix r10
    add r11, r12, #1
    ldrexb r9, [r11]
    strexb r10, r9, [r11]
    mix r10
    add r11, r12, #2
    ldrexh r9, [r11]
    clrex
    strexh r10, r9, [r11]
    mix r10
    ldr r9, =isa_table
    ldr r9, [r9, r2, lsl #2]
    mix r9
    sub r4, r4, r12
    and r4, r4, #0x7c
    add r4, r4, r12
    subs r2, #1
    bne 3b
    /* the buffer itself */
    mov r2, #0
4:
    ldr r5, [r12, r2]
    mix r5
    adds r2, #4
    cmp r2, #256
    bne 4b
    pop {r4-r11, pc}

/* isa_branch(n): compares and branches, calls, table branches. */
    .global isa_branch
    .thumb_func
isa_branch:
    push {r4-r7, lr}
    mov r4, r0
    mov r0, #0
    mov r5, #40
5:
    and r6, r4, #3
    tbb [pc, r6]
6:
    .byte (7f - 6b) / 2, (8f - 6b) / 2, (9f - 6b) / 2, (10f - 6b) / 2
7:  add r0, r0, #1
    b 11f
8:  eor r0, r0, #0x55
    b 11f
9:  bl isa_leaf
    b 11f
10: ldr r7, =isa_leaf + 1
    blx r7
11:
    and r6, r4, #1
    tbh [pc, r6, lsl #1]
12:
    .hword (13f - 12b) / 2, (14f - 12b) / 2
13: ror r0, r0, #3
    b 15f
14: add r0, r0, r4
15:
    and r6, r4, #7
    cbz r6, 16f
    add r0, r0, #3
16: cbnz r6, 17f
    eor r0, r0, #0x100
17: cmp r6, #4
    bgt.w 18f
    add r0, r0, r6
18: blt 19f
    sub r0, r0, #7
19: add r4, r4, r0, lsr #5
    eor r4, r4, r4, lsl #3
    subs r5, #1
    bne 5b
    pop {r4-r7, pc}

    .thumb_func
isa_leaf:
    add r0, r0, r0, lsl #1
    eor r0, r0, #0xab00ab
    bx lr

/* Each of these faults, one way. */
    .global fault_udf
    .thumb_func
fault_udf:
    udf #7
    bx lr

    .global fault_ldrd_unaligned
    .thumb_func
fault_ldrd_unaligned:
    ldrd r0, r1, [r0]
    bx lr

    .global fault_ldm_unaligned
    .thumb_func
fault_ldm_unaligned:
    ldm r0, {r1, r2}
    bx lr

    .global fault_exec_peripheral
    .thumb_func
fault_exec_peripheral:
    ldr r0, =0x40010001
    bx r0

    .global fault_bx_even
    .thumb_func
fault_bx_even:
    adr r0, 20f
    bx r0
    .align 2
20: bx lr

    .global fault_coprocessor
    .thumb_func
fault_coprocessor:
    mrc p15, 0, r0, c0, c0, 0
    bx lr

    .global fault_write_flash
    .thumb_func
fault_write_flash:
    ldr r1, =0x08000000
    str r0, [r1]
    bx lr

    .pool

    @ r0 levels deep, each a frame of 24 bytes (PUSH, SUB SP), then back up:
    @ the stack's depth grows with r0, in code that has run before.
    .global isa_recurse
    .thumb_func
isa_recurse:
    push {r4, lr}
    sub sp, #16
    str r0, [sp]
    subs r0, #1
    beq 1f
    bl isa_recurse
1:  add sp, #16
    pop {r4, pc}

    .section .rodata
    .align 2
isa_table:
    .word 0x01234567, 0x89abcdef, 0xdeadbeef, 0x0badf00d, 0x13579bdf, 0x2468ace0, 0xffffffff, 0
    .word 1, 2, 3, 4, 5, 6, 7, 8, 9
