// The six-blocks-a-step Blowfish loop in x86-64 assembly (see blowfish_loops.h for why).
// This file holds only the top-level assembly, so nothing the compiler emits around it
// depends on the section it leaves behind.
#include "frame/blowfish_loops.h"

#if BF_HAVE_X86_64_LOOP

#include <cstddef>

// The assembly reads the tables at the offsets it names (bf_p, bf_s1 to bf_s4, bf_p_last):
// P's 18 words, then the four S-boxes of 256 words each.
static_assert(offsetof(blowfish_tables, p) == 0 && offsetof(blowfish_tables, s) == 72 &&
                  offsetof(blowfish_tables, s[1]) == 72 + 1024 && sizeof(blowfish_tables) == 4168,
              "the assembly reads the tables at these offsets");

// ELF (Linux) and COFF (Windows) spell a function's frame notes differently, and the two
// calling conventions pass the arguments in different registers and keep different
// registers for the caller: Windows also counts on rsi and rdi being kept.
#if defined(_WIN64)
#define BF_FUNC_BEGIN(name) ".globl " #name "\n.def " #name "; .scl 2; .type 32; .endef\n.seh_proc " #name "\n" #name ":\n"
#define BF_FUNC_END(name) ".seh_endproc\n"
#define BF_PUSH(reg) "push %" #reg "\n.seh_pushreg %" #reg "\n"
#define BF_POP(reg) "pop %" #reg "\n"
#define BF_ALLOC(n) "sub $" #n ", %rsp\n.seh_stackalloc " #n "\n"
#define BF_FREE(n) "add $" #n ", %rsp\n"
#define BF_END_PROLOGUE ".seh_endprologue\n"
#define BF_SAVE_CALLER BF_PUSH(rsi) BF_PUSH(rdi)
#define BF_RESTORE_CALLER BF_POP(rdi) BF_POP(rsi)
#define BF_TAKE_ARGUMENTS "mov %rcx, %rbp\nmov %rdx, 0(%rsp)\nmov %r8, 8(%rsp)\n"
#else
#define BF_FUNC_BEGIN(name) ".globl " #name "\n.hidden " #name "\n.type " #name ", @function\n" #name ":\n.cfi_startproc\n"
#define BF_FUNC_END(name) ".cfi_endproc\n.size " #name ", .-" #name "\n"
#define BF_PUSH(reg) "push %" #reg "\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %" #reg ", 0\n"
#define BF_POP(reg) "pop %" #reg "\n.cfi_adjust_cfa_offset -8\n.cfi_restore %" #reg "\n"
#define BF_ALLOC(n) "sub $" #n ", %rsp\n.cfi_adjust_cfa_offset " #n "\n"
#define BF_FREE(n) "add $" #n ", %rsp\n.cfi_adjust_cfa_offset -" #n "\n"
#define BF_END_PROLOGUE ""
#define BF_SAVE_CALLER ""
#define BF_RESTORE_CALLER ""
#define BF_TAKE_ARGUMENTS "mov %rdi, %rbp\nmov %rsi, 0(%rsp)\nmov %rdx, 8(%rsp)\n"
#endif

// One function: the tables in rbp, the blocks (or the list of block addresses) at 0(%rsp),
// the steps left at 8(%rsp). The six blocks' halves live in twelve registers, L in
// eax ebx ecx edx r8d r9d and R in r10d-r15d; esi and edi are the round's scratch.
// dec picks the P array's order, list whether the blocks are read through addresses.
#define BF_FUNCTION(name, dec, list)                                                            \
    BF_FUNC_BEGIN(name)                                                                         \
    "endbr64\n" BF_PUSH(rbx) BF_PUSH(rbp) BF_PUSH(r12) BF_PUSH(r13) BF_PUSH(r14) BF_PUSH(r15)   \
    BF_SAVE_CALLER BF_ALLOC(24) BF_END_PROLOGUE BF_TAKE_ARGUMENTS                               \
    "cmpq $0, 8(%rsp)\n"                                                                        \
    "je 2f\n"                                                                                   \
    ".p2align 5\n"                                                                              \
    "1:\n"                                                                                      \
    "bf_step " #dec ", " #list "\n"                                                             \
    "addq $48, 0(%rsp)\n"                                                                       \
    "decq 8(%rsp)\n"                                                                            \
    "jnz 1b\n"                                                                                  \
    "2:\n" BF_FREE(24) BF_RESTORE_CALLER BF_POP(r15) BF_POP(r14) BF_POP(r13) BF_POP(r12)        \
    BF_POP(rbp) BF_POP(rbx) "ret\n" BF_FUNC_END(name)

asm(R"(
.text

# Where the parts of the tables in rbp start: the P array, its last word, and the S-boxes.
.set bf_p, 0
.set bf_p_last, bf_p + 4*17
.set bf_s1, bf_p + 4*18
.set bf_s2, bf_s1 + 4*256
.set bf_s3, bf_s2 + 4*256
.set bf_s4, bf_s3 + 4*256

# The P word of walk position i: as it is to encipher, from the end to decipher.
.macro bf_p_offset i, dec
    .set bf_poff, bf_p + 4*(\i) + (\dec)*(bf_p_last - bf_p - 8*(\i))
.endm

# One block's half round: y ^= P[i+1] off the chain, then y ^= F(x), where
# F(x) = ((S1[x>>24] + S2[x>>16 & 255]) ^ S3[x>>8 & 255]) + S4[x & 255].
# xh, where x has one (eax to edx), is its second byte: one instruction fewer.
.macro bf_half x, xw, xb, y, i, dec, xh=
    bf_p_offset (\i)+1, \dec
    xorl bf_poff(%rbp), \y
    movl \x, %esi
    shrl $16, %esi
    movzbl %sil, %edi
    shrl $8, %esi
    movl bf_s1(%rbp,%rsi,4), %esi
    addl bf_s2(%rbp,%rdi,4), %esi
    .ifb \xh
    movzwl \xw, %edi
    shrl $8, %edi
    .else
    movzbl \xh, %edi
    .endif
    xorl bf_s3(%rbp,%rdi,4), %esi
    movzbl \xb, %edi
    addl bf_s4(%rbp,%rdi,4), %esi
    xorl %esi, \y
.endm

# Walk positions i (L to R) and i+1 (R to L) for all six blocks.
.macro bf_two_halves i, dec
    bf_half %eax, %ax, %al, %r10d, \i, \dec, %ah
    bf_half %ebx, %bx, %bl, %r11d, \i, \dec, %bh
    bf_half %ecx, %cx, %cl, %r12d, \i, \dec, %ch
    bf_half %edx, %dx, %dl, %r13d, \i, \dec, %dh
    bf_half %r8d, %r8w, %r8b, %r14d, \i, \dec
    bf_half %r9d, %r9w, %r9b, %r15d, \i, \dec
    bf_half %r10d, %r10w, %r10b, %eax, (\i)+1, \dec
    bf_half %r11d, %r11w, %r11b, %ebx, (\i)+1, \dec
    bf_half %r12d, %r12w, %r12b, %ecx, (\i)+1, \dec
    bf_half %r13d, %r13w, %r13b, %edx, (\i)+1, \dec
    bf_half %r14d, %r14w, %r14b, %r8d, (\i)+1, \dec
    bf_half %r15d, %r15w, %r15b, %r9d, (\i)+1, \dec
.endm

# Block j's address into rsi: 8*j past the start in rdi, or the j-th address of the list there.
.macro bf_block_address j, list
    .if \list
    movq 8*(\j)(%rdi), %rsi
    .else
    leaq 8*(\j)(%rdi), %rsi
    .endif
.endm

.macro bf_load j, l, r, list
    bf_block_address \j, \list
    movl (%rsi), \l
    movl 4(%rsi), \r
.endm

# The halves leave as they stand after an even number of rounds: R, then L.
.macro bf_store j, l, r, list
    bf_block_address \j, \list
    movl \r, (%rsi)
    movl \l, 4(%rsi)
.endm

.macro bf_step dec, list
    movq 0(%rsp), %rdi
    bf_load 0, %eax, %r10d, \list
    bf_load 1, %ebx, %r11d, \list
    bf_load 2, %ecx, %r12d, \list
    bf_load 3, %edx, %r13d, \list
    bf_load 4, %r8d, %r14d, \list
    bf_load 5, %r9d, %r15d, \list
    bf_p_offset 0, \dec
    xorl bf_poff(%rbp), %eax
    xorl bf_poff(%rbp), %ebx
    xorl bf_poff(%rbp), %ecx
    xorl bf_poff(%rbp), %edx
    xorl bf_poff(%rbp), %r8d
    xorl bf_poff(%rbp), %r9d
    .irp i, 0, 2, 4, 6, 8, 10, 12, 14
    bf_two_halves \i, \dec
    .endr
    bf_p_offset 17, \dec
    xorl bf_poff(%rbp), %r10d
    xorl bf_poff(%rbp), %r11d
    xorl bf_poff(%rbp), %r12d
    xorl bf_poff(%rbp), %r13d
    xorl bf_poff(%rbp), %r14d
    xorl bf_poff(%rbp), %r15d
    movq 0(%rsp), %rdi
    bf_store 0, %eax, %r10d, \list
    bf_store 1, %ebx, %r11d, \list
    bf_store 2, %ecx, %r12d, \list
    bf_store 3, %edx, %r13d, \list
    bf_store 4, %r8d, %r14d, \list
    bf_store 5, %r9d, %r15d, \list
.endm
)"
    BF_FUNCTION(lumet_bf6_encrypt, 0, 0)
    BF_FUNCTION(lumet_bf6_decrypt, 1, 0)
    BF_FUNCTION(lumet_bf6_encrypt_at, 0, 1)
    BF_FUNCTION(lumet_bf6_decrypt_at, 1, 1)
    ".purgem bf_step\n.purgem bf_store\n.purgem bf_load\n.purgem bf_block_address\n"
    ".purgem bf_two_halves\n.purgem bf_half\n.purgem bf_p_offset\n");

#endif
