/* Instruction timing probes: each routine times one short sequence with the
   DWT cycle counter and returns the count. The window is
       movs r5, #0 ; ldr r6, [CYCCNT] ; nop ; <sequence> ; ldr r7, [CYCCNT]
   so a routine returns 3 (the first read and the nop) plus the sequence's
   cycles; the nop keeps the sequence from pipelining with the first read.
   They run from flash at reset (HSI, 8 MHz, no wait states) unless they set
   FLASH_ACR themselves, and call cycles_start first. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ DEMCR,      0xE000EDFC
    .equ DWT_CTRL,   0xE0001000
    .equ DWT_CYCCNT, 0xE0001004
    .equ ICSR,       0xE000ED04
    .equ FLASH_ACR,  0x40022000
    .equ RCC_AHBENR, 0x40021014
    .equ FSMC_BCR4,  0xA0000018
    .equ LCD,        0x6C000000

    .section .isr_vector, "a"
    .word __stack
    .word reset + 1
    .rept 9
    .word trap + 1
    .endr
    .word svc_handler + 1   /* 11 SVCall */
    .word trap + 1
    .word trap + 1
    .word pendsv_handler + 1 /* 14 PendSV */
    .word trap + 1

    .bss
    .balign 8
buf: .space 64

    .text

    .thumb_func
reset:
    b reset

    .thumb_func
trap:
    b trap

/* SVC #0 returns at once; SVC #1 pends PendSV first, which tail-chains. */
    .thumb_func
svc_handler:
    ldr r1, =ICSR
    ldr r2, =0x10000000
    tst r0, #1
    it ne
    strne r2, [r1]
    bx lr
    .ltorg

    .thumb_func
pendsv_handler:
    bx lr

    .macro begin
    push {r4-r7, lr}
    ldr r3, =DWT_CYCCNT
    ldr r4, =buf
    .endm
    .macro window
    movs r5, #0
    ldr r6, [r3]
    nop
    .endm
    .macro end
    ldr r7, [r3]
    subs r0, r7, r6
    pop {r4-r7, pc}
    .ltorg
    .endm

    .macro probe name
    .global \name
    .thumb_func
\name:
    .endm

/* DEMCR.TRCENA, then CYCCNTENA. */
    probe cycles_start
    ldr r0, =DEMCR
    ldr r1, [r0]
    orr r1, r1, #0x01000000
    str r1, [r0]
    ldr r0, =DWT_CTRL
    movs r1, #1
    str r1, [r0]
    bx lr
    .ltorg

    probe cyc_empty
    begin
    window
    end

    probe cyc_dp
    begin
    window
    adds r0, r1, r2
    adds r0, r1, r2
    eors r0, r0
    lsls r1, r1, #3
    end

    probe cyc_ldr
    begin
    window
    ldr r0, [r4]
    end

    probe cyc_ldr_ldr
    begin
    window
    ldr r0, [r4]
    ldr r1, [r4, #4]
    end

    probe cyc_ldr_ldr_ldr
    begin
    window
    ldr r0, [r4, r5]
    ldr r1, [r4]
    ldr r2, [r4, #8]
    end

/* The second address is the first's result: no pipelining. */
    probe cyc_ldr_use
    begin
    str r4, [r4]
    window
    ldr r0, [r4]
    ldr r1, [r0]
    end

    probe cyc_ldr_str
    begin
    window
    ldr r0, [r4]
    str r0, [r4, #4]
    end

    probe cyc_str_str
    begin
    window
    str r0, [r4]
    strh r1, [r4, #4]
    end

/* A register offset: 2; and a load after a store does not pipeline. */
    probe cyc_str_reg_ldr
    begin
    window
    str r0, [r4, r5]
    ldr r1, [r4]
    end

    probe cyc_ldrd
    begin
    window
    ldr r0, [r4]
    ldrd r0, r1, [r4]
    end

    probe cyc_ldm
    begin
    window
    ldm r4, {r0, r1, r2}
    end

    probe cyc_push_pop
    begin
    window
    push {r0-r3}
    pop {r0-r3}
    end

    probe cyc_mul
    begin
    window
    muls r0, r1, r0
    mla r0, r1, r2, r0
    end

/* Long multiplies end early on a narrow multiplier (the last operand). */
    .macro long_mul name, insn, multiplier
    probe \name
    begin
    ldr r2, =\multiplier
    window
    \insn r0, r1, r2, r2
    end
    .endm
    long_mul cyc_umull_short, umull, 0x1234
    long_mul cyc_umull_long, umull, 0x12345678
    long_mul cyc_smull_negative, smull, 0xFFFFFFFE
    long_mul cyc_umlal_byte, umlal, 0x7F
    long_mul cyc_umlal_long, umlal, 0x80000000

/* Division ends when the quotient's bits are known. */
    .macro div name, insn, dividend, divisor
    probe \name
    begin
    ldr r1, =\dividend
    ldr r2, =\divisor
    window
    \insn r0, r1, r2
    end
    .endm
    div cyc_udiv_none, udiv, 3, 7
    div cyc_udiv_short, udiv, 100, 7
    div cyc_udiv_long, udiv, 0xFFFFFFFF, 1
    div cyc_sdiv_negative, sdiv, -100, 7

    probe cyc_b
    begin
    window
    b 1f
    nop
1:
    end

    probe cyc_bne_not_taken
    begin
    window
    cmp r0, r0
    bne 1f
1:
    end

    probe cyc_beq_taken
    begin
    window
    cmp r0, r0
    beq 1f
    nop
1:
    end

    probe cyc_bl_bx
    begin
    window
    bl leaf
    end
    .thumb_func
leaf:
    bx lr

/* A 32-bit target off a word boundary takes a second fetch. */
    probe cyc_b_to_unaligned_wide
    begin
    window
    b 1f
    .balign 4
    nop
    nop
    nop
1:
    add.w r0, r0, #1
    end

/* IT folds onto a 16-bit instruction before it, not onto a 32-bit one; an
   instruction whose condition fails still takes its cycle. */
    probe cyc_it_folded
    begin
    window
    movs r0, #0
    ite eq
    moveq r1, #1
    movne r1, #2
    end

    probe cyc_it_after_wide
    begin
    window
    cmp.w r0, r0
    it eq
    moveq r1, #1
    end

/* Exception entry 12, the handler's BX 1, return 10. */
    probe cyc_svc
    begin
    movs r0, #0
    window
    svc #0
    end

/* The SVC handler pends PendSV: it tail-chains in 6 instead of 10 + 12. */
    probe cyc_tail_chain
    begin
    movs r0, #1
    window
    svc #1
    end

/* cyc_flash(latency | prefetch << 4) with FLASH_ACR so, around a taken branch
   and a literal load from flash. */
    probe cyc_flash_branch_literal
    begin
    ldr r1, =FLASH_ACR
    ldr r2, [r1]
    str r0, [r1]
    window
    b 1f
    nop
1:
    ldr r0, =0x12345678
    ldr r7, [r3]
    str r2, [r1]
    subs r0, r7, r6
    pop {r4-r7, pc}
    .ltorg

/* With the prefetch buffer off each 64-bit line the fetch enters waits. */
    probe cyc_flash_lines
    begin
    ldr r1, =FLASH_ACR
    ldr r2, [r1]
    str r0, [r1]
    movs r5, #0
    .balign 8
    ldr r6, [r3]
    nop
    nop
    nop
    nop
    nop
    ldr r7, [r3]
    str r2, [r1]
    subs r0, r7, r6
    pop {r4-r7, pc}
    .ltorg

/* cyc_fetch16(acr), cyc_fetch32(acr): straight-line code from flash with
   FLASH_ACR so: sixteen 16-bit or sixteen 32-bit data processing
   instructions. A taken branch starts the fetch stream at a line; the first
   read of the counter ends line 0 (at 6), and the second lies inside the last
   line, so that the window holds every line the fetch enters after the first. */
    .macro fetch_probe name, insn
    probe \name
    begin
    ldr r1, =FLASH_ACR
    ldr r2, [r1]
    str r0, [r1]
    movs r5, #0
    b 2f
    .balign 8
2:
    nop
    nop
    nop
    ldr r6, [r3]
    nop
    .rept 16
    \insn
    .endr
    ldr r7, [r3]
    str r2, [r1]
    subs r0, r7, r6
    pop {r4-r7, pc}
    .ltorg
    .endm
    fetch_probe cyc_fetch16, "adds r0, #1"
    fetch_probe cyc_fetch32, "add.w r0, r0, #1"

/* FSMC stores: the write buffer lets the core run on while a bus cycle runs
   (5 HCLK with BTR4 0x200); the next access waits for it. */
    probe cyc_fsmc_stores
    begin
    ldr r1, =RCC_AHBENR
    ldr r2, [r1]
    orr r2, r2, #0x100
    str r2, [r1]
    ldr r1, =FSMC_BCR4
    ldr r2, =0x1011
    str r2, [r1]
    movs r2, #0x200
    str r2, [r1, #4]
    ldr r1, =LCD
    window
    strh r0, [r1]
    adds r0, #1
    adds r0, #1
    adds r0, #1
    strh r0, [r1, #2]
    adds r0, #1
    adds r0, #1
    adds r0, #1
    strh r0, [r1, #2]
    end

/* cyc_it_mix(n): n passes of IT blocks whose conditions pass and fail (data
   processing, loads and multiplies inside them), with loads and long
   multiplies around; returns what it summed. */
    probe cyc_it_mix
    push {r4-r7, lr}
    ldr r4, =buf
    movs r1, #0
    movs r2, #3
1:
    str r0, [r4]
    ldr r3, [r4]
    muls r3, r2, r3
    tst r0, #1
    itte ne
    addne r1, r1, r3
    ldrne r5, [r4]
    subeq r1, r1, r0
    cmp r0, #5
    it lt
    mullt r1, r1, r2
    umull r5, r6, r3, r1
    add r1, r1, r6
    subs r0, #1
    cmp r0, #0
    bne 1b
    mov r0, r1
    pop {r4-r7, pc}
    .ltorg

/* cyc_poll(n): waits n cycles on the counter, as a firmware's delay does, and
   returns the cycles from its first read to the read that ended the wait. */
    probe cyc_poll
    push {r4-r7, lr}
    ldr r3, =DWT_CYCCNT
    ldr r6, [r3]
    adds r5, r6, r0
1:
    ldr r4, [r3]
    subs r4, r4, r5
    bmi 1b
    adds r4, r4, r5
    subs r0, r4, r6
    pop {r4-r7, pc}
    .ltorg
