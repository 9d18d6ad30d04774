// SPDX-License-Identifier: Apache-2.0
// make_syscall_filter [--trap] [--arch ARCH] HEADER: compile the seccomp
// filter of a confined run (see confinement.h) with libseccomp and write
// it, as BPF, to HEADER for confinement.cpp to load: twice, once with what
// the sanitizers' runtime calls besides (see below), which confinement.cpp
// takes where that runtime is linked in, however the build asked for it.
// --trap: a call that is not on the list raises SIGSYS instead of failing
// with ENOSYS, for a build that reports such calls (confinement.cpp). --arch: for the architecture libseccomp
// calls ARCH (aarch64, x86_64, ...) rather than this machine's, when cross-building: the filter is compiled
// here for the machine the program is built for.
//
// Run at build time, not in every run: libseccomp takes half a million
// instructions and its own shared library to compile these few rules,
// some 5% of a run, for a filter that is the same every time. The one
// value known only at run time, the process's own ID, is a placeholder
// that confinement.cpp fills in.

#include <seccomp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Stands for the process's own ID; beyond any process ID (at most 2^22).
constexpr std::uint32_t own_pid = 0x5eccbeef;

// A comparison of a call's argument `arg`, as libseccomp's SCMP_A0 to
// SCMP_A5 make one; those macros write a C compound literal, which C++
// has not. For SCMP_CMP_MASKED_EQ, `datum` is the mask and `second` the
// value.
constexpr scmp_arg_cmp compare(unsigned arg, scmp_compare op, std::uint64_t datum, std::uint64_t second = 0)
{
    return {arg, op, datum, second};
}

// Allow the system calls that the rest of a run makes (the TLS handshake,
// the upgrade, the write, the close, the log line, the exit, and the C
// library and Asio beneath them), and refuse every other. A refused call
// fails with ENOSYS, as on a kernel that lacks it, so that a library that
// tries a newer call falls back to an older one; the calls a hostile peer
// would want fail with EPERM. Nothing is killed. With `trap`, a call that
// is not on the list raises SIGSYS instead.
//
// The lists name the calls of every architecture; libseccomp puts in an
// architecture's filter those it has, by name (SCMP_SYS numbers a call
// this machine lacks by a stand-in). arm64, for one, has no open,
// epoll_wait, time, pipe, fork or vfork: its C library makes openat,
// epoll_pwait, pipe2 and clone instead.
scmp_filter_ctx make_filter(bool sanitizers, bool trap, std::uint32_t arch)
{
    auto* const filter = seccomp_init(trap ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(ENOSYS));
    if (filter == nullptr)
        return nullptr;
    // A call made through another architecture's entry (the 32-bit one)
    // fails too, rather than killing the process.
    auto ok = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) == 0;
    // The calls as a binary tree, not a list: loading the filter, the
    // kernel runs it for every call number to learn which it always
    // allows, and over a tree that takes half as long (about 60 us, not
    // 125, on a 2-CPU virtual machine).
    ok = ok && seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;
    // The filter is for ARCH alone.
    if (arch != seccomp_arch_native())
        ok = ok && seccomp_arch_add(filter, arch) == 0 && seccomp_arch_remove(filter, SCMP_ARCH_NATIVE) == 0;

    constexpr int allowed[] = {
        // Memory (mmap and mprotect below).
        SCMP_SYS(brk),
        SCMP_SYS(munmap),
        SCMP_SYS(mremap),
        SCMP_SYS(madvise),
        // Files: the trust store (Landlock says which; open and openat
        // below, only to read).
        SCMP_SYS(read),
        SCMP_SYS(lseek),
        SCMP_SYS(fstat),
        SCMP_SYS(newfstatat),
        SCMP_SYS(statx),
        SCMP_SYS(close),
        // The connection, Asio's reactor and timer (writing: below).
        SCMP_SYS(recvfrom),
        SCMP_SYS(recvmsg),
        SCMP_SYS(shutdown),
        SCMP_SYS(getsockopt),
        SCMP_SYS(epoll_wait),
        SCMP_SYS(epoll_pwait),
        SCMP_SYS(epoll_ctl),
        SCMP_SYS(timerfd_settime),
        // Time (where there is no vDSO, as under valgrind), randomness,
        // locks, signals of the process's own.
        SCMP_SYS(clock_gettime),
        SCMP_SYS(gettimeofday),
        SCMP_SYS(time),
        SCMP_SYS(getrandom),
        SCMP_SYS(futex),
        SCMP_SYS(rt_sigaction),
        SCMP_SYS(rt_sigprocmask),
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(getpid),
        SCMP_SYS(gettid),
        SCMP_SYS(sched_yield),
        SCMP_SYS(restart_syscall),
        // The end.
        SCMP_SYS(exit),
        SCMP_SYS(exit_group),
    };
    for (auto const call : allowed)
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;

    // Files are opened only to be read, so that without Landlock (kernels
    // before Linux 5.13, or where it is off) the filter alone keeps a run
    // from writing, creating, truncating or appending to any file. open,
    // for valgrind and the sanitizers, which call it on x86-64, takes its
    // flags second; openat third. O_TMPFILE needs O_WRONLY or O_RDWR.
    constexpr std::uint64_t writing[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};
    constexpr std::uint64_t all_writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    ok = ok &&
        seccomp_rule_add(
            filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, compare(1, SCMP_CMP_MASKED_EQ, all_writing, 0)) == 0 &&
        seccomp_rule_add(
            filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, compare(2, SCMP_CMP_MASKED_EQ, all_writing, 0)) == 0;
    for (auto const flag : writing)
        ok = ok &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(open), 1,
                compare(1, SCMP_CMP_MASKED_EQ, flag, flag)) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(openat), 1,
                compare(2, SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
    // openat2 takes its flags in a structure, which a filter cannot read:
    // it stays refused with ENOSYS, as on a kernel before Linux 5.6, so
    // that a library that tries it opens with openat instead. (Said only
    // where ENOSYS is not what every call off the list gets anyway.)
    if (trap)
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0;

    // Writes go wherever the run has a descriptor: standard input and
    // output are /dev/null, standard error is where the line goes, and the
    // rest are the run's own (standard_descriptors.h). MSG_FASTOPEN would
    // connect a socket that is not connected, as connect() would: refused
    // on both calls that take it.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 0) == 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(writev), 0) == 0;
    for (auto const& [call, flags] : {std::pair{SCMP_SYS(sendto), 3U}, std::pair{SCMP_SYS(sendmsg), 2U}})
        ok = ok &&
            seccomp_rule_add(
                filter, SCMP_ACT_ALLOW, call, 1, compare(flags, SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, 0)) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 1,
                compare(flags, SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN)) == 0;

    // No executable memory: no new mapping and no change of protection
    // may make a page executable, the first thing injected code needs.
    for (auto const call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        ok = ok &&
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, compare(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) ==
                0 &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 1,
                compare(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)) == 0;

    // The requests a run makes on its socket, and no other: TCP_QUICKACK
    // after each write (quick_ack_policy.h); Asio makes a socket blocking
    // again should its close need it. The level and option are ints: only
    // the low half of their registers counts.
    constexpr std::uint64_t int_bits = 0xffffffff;
    ok = ok &&
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(setsockopt), 2,
            compare(1, SCMP_CMP_MASKED_EQ, int_bits, IPPROTO_TCP),
            compare(2, SCMP_CMP_MASKED_EQ, int_bits, TCP_QUICKACK)) == 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, compare(1, SCMP_CMP_EQ, FIONBIO)) == 0;
    // The sanitizers' runtime: UndefinedBehaviorSanitizer's check of a
    // dynamic type tests whether memory can be read by writing it to a
    // pipe of its own; AddressSanitizer asks for the signal stack before
    // a function that does not return (_Exit, a throw).
    if (sanitizers)
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(pipe2), 0) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(pipe), 0) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0) == 0;
    // abort() signals its own thread.
    ok = ok &&
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, compare(0, SCMP_CMP_EQ, own_pid)) == 0;

    constexpr int refused[] = {
        SCMP_SYS(socket),
        SCMP_SYS(socketpair),
        SCMP_SYS(connect),
        SCMP_SYS(bind),
        SCMP_SYS(listen),
        SCMP_SYS(accept),
        SCMP_SYS(accept4),
        SCMP_SYS(execve),
        SCMP_SYS(execveat),
        SCMP_SYS(fork),
        SCMP_SYS(vfork),
        SCMP_SYS(clone),
        SCMP_SYS(clone3),
        SCMP_SYS(ptrace),
        SCMP_SYS(process_vm_readv),
        SCMP_SYS(process_vm_writev),
    };
    for (auto const call : refused)
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;

    if (!ok) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

// The filter as BPF instructions.
std::vector<sock_filter> export_filter(scmp_filter_ctx filter)
{
    auto* const file = std::tmpfile();
    if (file == nullptr || seccomp_export_bpf(filter, ::fileno(file)) != 0)
        return {};
    std::vector<sock_filter> program(static_cast<std::size_t>(::ftell(file)) / sizeof(sock_filter));
    std::rewind(file);
    if (std::fread(program.data(), sizeof(sock_filter), program.size(), file) != program.size())
        program.clear();
    (void)std::fclose(file);
    return program;
}

// Compile the filter, with or without what the sanitizers' runtime
// needs; empty where libseccomp fails or the process's ID is not compared
// exactly once (the placeholder that confinement.cpp fills in).
std::vector<sock_filter> compile_filter(bool sanitizers, bool trap, std::uint32_t arch)
{
    auto* const filter = make_filter(sanitizers, trap, arch);
    auto program = filter != nullptr ? export_filter(filter) : std::vector<sock_filter>{};
    if (filter != nullptr)
        seccomp_release(filter);
    auto placeholders = 0;
    for (auto const& op : program)
        placeholders += op.code == (BPF_JMP | BPF_JEQ | BPF_K) && op.k == own_pid ? 1 : 0;
    if (placeholders != 1)
        program.clear();
    return program;
}

void write_filter(std::FILE* out, char const* name, std::vector<sock_filter> const& program)
{
    (void)std::fprintf(out, "inline constexpr std::array<sock_filter, %zu> %s{{\n", program.size(), name);
    for (auto const& op : program)
        (void)std::fprintf(out, "    {0x%04x, %u, %u, 0x%08" PRIx32 "},\n", op.code, op.jt, op.jf, op.k);
    (void)std::fprintf(out, "}};\n");
}

}  // namespace

int main(int argc, char** argv)
{
    auto trap = false;
    char const* arch_name = nullptr;
    auto next = 1;
    for (; next < argc - 1; ++next) {
        if (std::strcmp(argv[next], "--trap") == 0)
            trap = true;
        else if (std::strcmp(argv[next], "--arch") == 0 && next + 1 < argc - 1)
            arch_name = argv[++next];
        else
            break;
    }
    if (next != argc - 1) {
        (void)std::fprintf(stderr, "usage: make_syscall_filter [--trap] [--arch ARCH] HEADER\n");
        return 2;
    }
    auto const arch = arch_name != nullptr ? seccomp_arch_resolve_name(arch_name) : seccomp_arch_native();
    if (arch == 0) {
        (void)std::fprintf(stderr, "make_syscall_filter: libseccomp knows no architecture %s\n", arch_name);
        return 2;
    }
    auto const* const header = argv[argc - 1];
    auto const program = compile_filter(false, trap, arch);
    auto const with_sanitizers = compile_filter(true, trap, arch);
    if (program.empty() || with_sanitizers.empty()) {
        (void)std::fprintf(stderr,
            "make_syscall_filter: libseccomp could not compile the filter, "
            "or it does not compare the process's ID exactly once\n");
        return 1;
    }

    auto* const out = std::fopen(header, "w");
    if (out == nullptr) {
        (void)std::fprintf(
            stderr, "make_syscall_filter: %s: %s\n", header, std::generic_category().message(errno).c_str());
        return 1;
    }
    auto const* const version = seccomp_version();
    (void)std::fprintf(out,
        "// The seccomp filters of a confined run on %s, compiled by libseccomp %u.%u.%u:\n"
        "// made by make_syscall_filter (showSettings/make_syscall_filter.cpp).\n"
        "#pragma once\n\n"
        "#include <linux/filter.h>\n\n"
        "#include <array>\n#include <cstdint>\n\n"
        "// Where the filters compare with the process's own ID.\n"
        "inline constexpr std::uint32_t own_pid_placeholder = 0x%" PRIx32 ";\n\n"
        "// Whether a call off the list raises SIGSYS (else it fails with ENOSYS).\n"
        "inline constexpr bool syscall_filter_traps = %s;\n\n",
        arch_name != nullptr ? arch_name : "this machine", version->major, version->minor, version->micro,
        own_pid, trap ? "true" : "false");
    write_filter(out, "syscall_filter", program);
    (void)std::fprintf(out, "\n// The same, and what the sanitizers' runtime calls besides.\n");
    write_filter(out, "syscall_filter_with_sanitizers", with_sanitizers);
    // A write that failed (a full disk, say) fails the build rather than
    // leave a header cut short.
    auto const written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) {
        (void)std::fprintf(stderr, "make_syscall_filter: %s: cannot write it\n", header);
        return 1;
    }
    return 0;
}
