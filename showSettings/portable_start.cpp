// SPDX-License-Identifier: Apache-2.0
// The entry point of the portable executable (x86-64): fault the
// executable's own pages in with one call per segment, then start as any
// program does, at the C library's _start.
//
// A static PIE relocates itself before main: it writes some 22,000
// pointers into about 100 pages of its data, and the first write to each
// page is a page fault. Its code comes in fault by fault too, some 60
// faults for a run. Populating a segment in one call costs a fraction of
// that, and on a virtual machine a page fault costs ten to twenty times a
// populated page (see bench/README.md). The code segment is populated
// whole: a run touches nearly all of it anyway. The read-only data,
// largely unwinding tables, is left to fault in, as most of it is never
// read.
//
// This runs before the executable is relocated and before the C library
// has set up thread-local storage: it reads no relocated data, has no
// stack protector (its canary lives in thread-local storage) and makes
// the system call itself (the C library's madvise sets errno, which is
// thread-local too). Kernels before Linux 5.14 refuse MADV_POPULATE_*,
// and the pages then fault in as before.

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>

// The executable's ELF header, where the linker put it: the first byte of
// the first segment. Hidden, so it is reached relative to the code, not
// through a pointer that relocation has yet to fix.
extern "C" ElfW(Ehdr) const __ehdr_start __attribute__((visibility("hidden")));  // NOLINT: the linker's name

namespace {

__attribute__((always_inline, no_stack_protector)) inline void advise(
    ElfW(Addr) begin, ElfW(Addr) end, int advice)
{
    constexpr ElfW(Addr) page = 4096;
    begin &= ~(page - 1);
    long result = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(long{SYS_madvise}), "D"(begin), "S"(end - begin), "d"(long{advice})
                 : "rcx", "r11", "memory");
    static_cast<void>(result);  // a refusal changes nothing
}

}  // namespace

extern "C" __attribute__((used, visibility("hidden"), no_stack_protector)) void showsettings_prefault()
{
    auto const base = reinterpret_cast<ElfW(Addr)>(&__ehdr_start);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): addresses as the linker laid them out
    auto const* const segments = reinterpret_cast<ElfW(Phdr) const*>(base + __ehdr_start.e_phoff);
    for (auto i = 0; i < __ehdr_start.e_phnum; ++i) {
        auto const& segment = segments[i];
        if (segment.p_type != PT_LOAD)
            continue;
        auto const begin = base + segment.p_vaddr;
        auto const end = begin + segment.p_memsz;
        if ((segment.p_flags & PF_W) != 0)
            advise(begin, end, MADV_POPULATE_WRITE);
        else if ((segment.p_flags & PF_X) != 0)
            advise(begin, end, MADV_POPULATE_READ);
    }
}

// The kernel enters here with the stack as _start expects it and, in rdx,
// a function for _start to register with atexit: keep both, and keep the
// stack 16-byte aligned for the call.
asm(R"(
    .text
    .globl showsettings_start
    .hidden showsettings_start
    .type showsettings_start, @function
showsettings_start:
    push %rdx
    sub $8, %rsp
    call showsettings_prefault
    add $8, %rsp
    pop %rdx
    jmp _start
    .size showsettings_start, . - showsettings_start
)");
