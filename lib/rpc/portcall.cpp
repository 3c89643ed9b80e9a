// The three port-call routines, in assembly so that the register loads, the instruction and the
// stores are exactly as written whatever the optimiser does. A fault at the port instruction (no
// hypervisor takes it) reaches a handler in the caller: on x64 through the routines' unwind
// information, on x86 through the caller's frame in the thread's handler list.
//
// Shape of each routine: save the callee-saved registers about to be loaded (rbx, rsi, rdi, and rbp
// for a block call), push the block's address, load the block with rcx (the address) last, execute
// the instruction, swap the host's rax with the saved address, store the other registers through
// it, pop the host's rax into its field, restore and return. On x86 the same with the 32-bit
// registers: each field's low half is loaded, and the answer is stored zero-extended. ebp and ebx
// are saved and restored here, never named to the compiler, so the caller's frame pointer and any
// register it keeps survive the host's answer.
#include "lib/rpc/portcall.h"

static_assert(sizeof(PortCallRegs) == 56, "the assembly below addresses the fields by offset");

#define PLIX_STRING(x) #x
#define PLIX_EXPAND(x) PLIX_STRING(x)
#define PLIX_MAGIC 0x4B525077
#define PLIX_WORD_PORT 0x5658
#define PLIX_BLOCK_PORT 0x5659
static_assert(kPortCallMagic == PLIX_MAGIC && kPortCallWordPort == PLIX_WORD_PORT &&
                  kPortCallBlockPort == PLIX_BLOCK_PORT,
              "the assembly spells the constants out");

#if defined(__x86_64__)

asm(R"(
    .intel_syntax noprefix
    .text

    .macro plix_routine_begin name
    .globl \name
    .def \name
    .scl 2
    .type 32
    .endef
    .p2align 4
\name:
    .seh_proc \name
    .endm

    # A callee-saved register that is about to be loaded.
    .macro plix_save register
    push \register
    .seh_pushreg \register
    .endm

    # The block's address, kept on the stack across the instruction.
    .macro plix_keep_block
    push rcx
    .seh_stackalloc 8
    .seh_endprologue
    .endm

    # rcx = block, already on the stack; the registers named by the caller are loaded from it.
    .macro plix_load_common port
    mov dword ptr [rcx], )" PLIX_EXPAND(PLIX_MAGIC) R"(
    mov word ptr [rcx + 24], \port
    mov rax, [rcx]
    mov rbx, [rcx + 8]
    mov rdx, [rcx + 24]
    mov rsi, [rcx + 32]
    mov rdi, [rcx + 40]
    .endm

    .macro plix_store_common
    xchg rax, [rsp]
    mov [rax + 8], rbx
    mov [rax + 16], rcx
    mov [rax + 24], rdx
    mov [rax + 32], rsi
    mov [rax + 40], rdi
    .endm

    plix_routine_begin HostPortCall_Word
    plix_save rbx
    plix_save rsi
    plix_save rdi
    plix_keep_block
    plix_load_common )" PLIX_EXPAND(PLIX_WORD_PORT) R"(
    mov rcx, [rcx + 16]
    in eax, dx
    plix_store_common
    pop qword ptr [rax]
    pop rdi
    pop rsi
    pop rbx
    ret
    .seh_endproc

    .macro plix_block_routine name, instruction
    plix_routine_begin \name
    plix_save rbx
    plix_save rbp
    plix_save rsi
    plix_save rdi
    plix_keep_block
    plix_load_common )" PLIX_EXPAND(PLIX_BLOCK_PORT) R"(
    mov rbp, [rcx + 48]
    mov rcx, [rcx + 16]
    cld
    \instruction
    plix_store_common
    mov [rax + 48], rbp
    pop qword ptr [rax]
    pop rdi
    pop rsi
    pop rbp
    pop rbx
    ret
    .seh_endproc
    .endm

    plix_block_routine HostPortCall_BlockIn, "rep insb"
    plix_block_routine HostPortCall_BlockOut, "rep outsb"

    .att_syntax prefix
)");

#elif defined(__i386__)

asm(R"(
    .intel_syntax noprefix
    .text

    # C names carry a leading underscore on x86.
    .macro plix_routine_begin name
    .globl _\name
    .def _\name
    .scl 2
    .type 32
    .endef
    .p2align 4
_\name:
    .endm

    # The block's address (the one argument, past the saved registers) kept on the stack.
    .macro plix_keep_block saved
    mov ecx, [esp + 4 + \saved]
    push ecx
    .endm

    .macro plix_load_common port
    mov dword ptr [ecx], )" PLIX_EXPAND(PLIX_MAGIC) R"(
    mov word ptr [ecx + 24], \port
    mov eax, [ecx]
    mov ebx, [ecx + 8]
    mov edx, [ecx + 24]
    mov esi, [ecx + 32]
    mov edi, [ecx + 40]
    .endm

    .macro plix_store field, register
    mov [eax + \field], \register
    mov dword ptr [eax + \field + 4], 0
    .endm

    .macro plix_store_common
    xchg eax, [esp]
    plix_store 8, ebx
    plix_store 16, ecx
    plix_store 24, edx
    plix_store 32, esi
    plix_store 40, edi
    .endm

    .macro plix_store_eax
    pop dword ptr [eax]
    mov dword ptr [eax + 4], 0
    .endm

    plix_routine_begin HostPortCall_Word
    push ebx
    push esi
    push edi
    plix_keep_block 12
    plix_load_common )" PLIX_EXPAND(PLIX_WORD_PORT) R"(
    mov ecx, [ecx + 16]
    in eax, dx
    plix_store_common
    plix_store_eax
    pop edi
    pop esi
    pop ebx
    ret

    .macro plix_block_routine name, instruction
    plix_routine_begin \name
    push ebx
    push ebp
    push esi
    push edi
    plix_keep_block 16
    plix_load_common )" PLIX_EXPAND(PLIX_BLOCK_PORT) R"(
    mov ebp, [ecx + 48]
    mov ecx, [ecx + 16]
    cld
    \instruction
    plix_store_common
    plix_store 48, ebp
    plix_store_eax
    pop edi
    pop esi
    pop ebp
    pop ebx
    ret
    .endm

    plix_block_routine HostPortCall_BlockIn, "rep insb"
    plix_block_routine HostPortCall_BlockOut, "rep outsb"

    .att_syntax prefix
)");

#else
#error "the port call knows x86 and x64 only"
#endif
