# Test functions of the hook tests, each with a prologue of its own kind.
# All take an int in edi and return an int in eax.
        .intel_syntax noprefix
        .text

# 3 x + 1: endbr64, then push.
        .globl hk_endbr
        .type hk_endbr, @function
        .p2align 4
hk_endbr:
        endbr64
        push rbx
        mov ebx, edi
        lea eax, [rbx + rbx * 2 + 1]
        pop rbx
        ret
        .size hk_endbr, . - hk_endbr

# The table's entry x & 3: a RIP-relative lea first.
        .globl hk_riplea
        .type hk_riplea, @function
        .p2align 4
hk_riplea:
        lea rax, [rip + hk_table]
        and edi, 3
        mov eax, [rax + rdi * 4]
        ret
        .size hk_riplea, . - hk_riplea

# hk_value + x: a RIP-relative load first.
        .globl hk_ripmov
        .type hk_ripmov, @function
        .p2align 4
hk_ripmov:
        mov eax, dword ptr [rip + hk_value]
        add eax, edi
        ret
        .size hk_ripmov, . - hk_ripmov

# x, in 3 bytes.
        .globl hk_short
        .type hk_short, @function
        .p2align 4
hk_short:
        mov eax, edi
        ret
        .size hk_short, . - hk_short
        nop
        nop
        nop
        nop

# x + 7, behind a relative jump in the first bytes.
        .globl hk_reljmp
        .type hk_reljmp, @function
        .p2align 4
hk_reljmp:
        jmp 1f
        nop
        nop
1:      lea eax, [rdi + 7]
        ret
        .size hk_reljmp, . - hk_reljmp

# x + 2, behind a test and a conditional jump.
        .globl hk_jcc
        .type hk_jcc, @function
        .p2align 4
hk_jcc:
        test edi, edi
        jz 1f
        nop
1:      lea eax, [rdi + 2]
        ret
        .size hk_jcc, . - hk_jcc

        .section .rodata
        .p2align 2
hk_table:
        .long 10, 20, 30, 40

        .data
        .p2align 2
        .globl hk_value
hk_value:
        .long 1000

        .section .note.GNU-stack, "", @progbits
