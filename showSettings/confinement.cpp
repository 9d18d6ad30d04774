// SPDX-License-Identifier: Apache-2.0
// Confinement of a run: see confinement.h.

#include "confinement.h"

#include "run_end.h"
#include "trust_store.h"

#include "syscall_filter.h"

#include <linux/landlock.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SHOWSETTINGS_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define SHOWSETTINGS_LEAK_CHECK 1
#endif
#endif
#if SHOWSETTINGS_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#if SHOWSETTINGS_CONFINEMENT_PROBE
#include "confinement_probe.h"
#endif

// Whether the run is under valgrind (callgrind profiles it: bench/): its
// client request, a no-op sequence of instructions that answers 0 unless
// valgrind runs them. Built in where valgrind's header is installed.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define SHOWSETTINGS_UNDER_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define SHOWSETTINGS_UNDER_VALGRIND false
#endif

namespace {

// Landlock's constants that the system's kernel headers may predate
// (Debian 12's are Linux 6.1's), from the kernel's UAPI <linux/landlock.h>
// of the version named. A kernel tells which it has by its ABI version.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)  // Linux 5.19, ABI 2
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // Linux 6.2, ABI 3
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)  // Linux 6.7, ABI 4
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)  // Linux 6.7, ABI 4
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)  // Linux 6.10, ABI 5
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)  // Linux 6.12, ABI 6
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)  // Linux 6.12, ABI 6
#endif

// struct landlock_ruleset_attr as of Linux 6.12: older headers have only
// its first member (Linux 5.13) or its first two (Linux 6.7). A kernel
// takes a longer structure than it knows as long as the rest is zero.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // Linux 6.7, ABI 4
    std::uint64_t scoped;  // Linux 6.12, ABI 6
};

// The C library has no wrappers for Landlock's system calls, and Debian
// has no library for them.
int landlock_create_ruleset(ruleset_attr const* attr, std::size_t size, std::uint32_t flags)
{
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

int landlock_add_rule(int ruleset, landlock_rule_type type, void const* attr)
{
    return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, type, attr, 0U));
}

int landlock_restrict_self(int ruleset)
{
    return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0U));
}

// Every filesystem access a kernel of this Landlock ABI can refuse.
std::uint64_t fs_access(int abi)
{
    auto access = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
    if (abi >= 2)
        access |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        access |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        access |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return access;
}

// Let the ruleset read the file that `name` (in the directory `in`, a
// descriptor, or else the current one) leads to through every link: a
// read-file rule for that file alone, and only a file of `kind` (a
// regular file, the random device for /dev/urandom), so that a
// link leads the run to the one file it names and nowhere beside it. A
// name that leads nowhere or to a directory is left out, as nothing could
// be read there anyway; so is a FIFO, a device or a socket, whose open()
// could wait for ever (a FIFO under the hashed name of an issuer that the
// listener chose, say).
enum class file_kind : mode_t { regular = S_IFREG, character_device = S_IFCHR };
void allow_reading_file(int ruleset, char const* name, int in = AT_FDCWD, file_kind kind = file_kind::regular)
{
    auto const fd = ::openat(in, name, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status { };
    if (::fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == static_cast<mode_t>(kind)) {
        landlock_path_beneath_attr const rule{
            .allowed_access = LANDLOCK_ACCESS_FS_READ_FILE,
            .parent_fd = fd,
        };
        landlock_add_rule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule);
    }
    ::close(fd);
}

// A path, null-terminated, in a buffer of its own: the helper thread below
// must not allocate.
using path_buffer = std::array<char, PATH_MAX>;

// Let the ruleset read the files of a hashed directory that OpenSSL may
// open: those it looks an issuer up by (HASH.N, and HASH.rN for a
// revocation list), each the file its links lead to, wherever that is
// (Debian's /etc/ssl/certs leads each into /usr/share/ca-certificates).
// The directory itself is not listed by OpenSSL, so it gets no rule, nor
// does any other name in it. Every name is noted in `listing`, where
// there is one: a confined run may not list the directory later to tell
// what is wrong with it. The entries' types are not looked at: some
// filesystems give none (DT_UNKNOWN).
void allow_hashed_files(int ruleset, char const* directory, directory_listing* listing)
{
    // Read with getdents64() into a buffer here, not with opendir(),
    // whose buffer comes from malloc: the helper's first allocation would
    // set up a heap of its own.
    auto const fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    alignas(dirent64) std::array<char, std::size_t{16} * 1024> entries;
    for (;;) {
        auto const filled = ::getdents64(fd, entries.data(), entries.size());
        if (filled <= 0) {
            if (listing != nullptr)
                listing->listed = filled == 0;
            break;
        }
        for (auto offset = 0L; offset < filled;) {
            dirent64 entry_header;
            std::memcpy(&entry_header, entries.data() + offset, offsetof(dirent64, d_name));
            auto const* const name = entries.data() + offset + offsetof(dirent64, d_name);
            offset += entry_header.d_reclen;
            if (listing != nullptr)
                note_listed_name(*listing, name);
            if (is_hashed_name(name))
                allow_reading_file(ruleset, name, fd);
        }
    }
    ::close(fd);
}

// A Landlock ruleset, made but not yet enforced, and the ABI it is for.
struct landlock_ruleset {
    int abi = 0;
    int fd = -1;
};

// The ruleset at the highest ABI the kernel has: the trust store's files
// readable (the bundle, and the hashed names of each hashed directory,
// each where its links lead), nothing else of the filesystem; from ABI 4
// no TCP bind or connect; from ABI 6 no abstract UNIX socket or signal
// outside the process. None where the kernel has no Landlock, or it is
// off. It allocates nothing, as it may
// run on the helper thread; find_trust_store() has already run.
landlock_ruleset make_ruleset() noexcept
{
    auto const abi = landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        // No rules list the trust directories: listed all the same, for
        // what a refusal says of them.
        list_trust_directories();
        return {};
    }
    ruleset_attr const attr{
        .handled_access_fs = fs_access(abi),
        .handled_access_net = abi >= 4 ? LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP : 0,
        .scoped = abi >= 6 ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL : 0,
    };
    auto const fd = landlock_create_ruleset(&attr, sizeof attr, 0);
    if (fd < 0)
        return {};
    // Where the C++ library's and OpenSSL's random numbers come from when
    // the CPU and the kernel offer no call for them.
    allow_reading_file(fd, "/dev/urandom", AT_FDCWD, file_kind::character_device);
    auto const& store = find_trust_store();
    if (store.bundle && !store.bundle->empty())
        allow_reading_file(fd, store.bundle->c_str());
    if (store.directories) {
        std::size_t index = 0;
        for_each_directory(*store.directories, [fd, &index](std::string_view listed) {
            auto* const listing = listing_of_directory(index++);
            path_buffer directory{};
            if (listed.size() >= directory.size())
                return;  // longer than any path
            *std::copy(listed.begin(), listed.end(), directory.begin()) = '\0';
            allow_hashed_files(fd, directory.data(), listing);
        });
    }
    return {abi, fd};
}

// Enforce the ruleset on this thread, the only one left; gives the ABI
// enforced, 0 for none.
int restrict_with_landlock(landlock_ruleset const ruleset)
{
    if (ruleset.fd < 0)
        return 0;
    auto const enforced = landlock_restrict_self(ruleset.fd) == 0;
    ::close(ruleset.fd);
    return enforced ? ruleset.abi : 0;
}

// The helper thread that makes the ruleset while the run sets TLS up,
// reading where the trust store's hashed names lead (Debian's 145 take a
// millisecond on a slow machine). It runs on another CPU than the run, as
// the kernel would otherwise leave it waiting on the run's own, and on a
// stack of its own, which glibc does not give back with madvise() when it
// ends, as that interrupts the run's CPU; the stack's lowest 64 KiB (a
// page of any size Linux has) are a guard that no overflow runs past.
// confine_run() waits for it to end: Landlock holds only for the thread
// that sets it.
constexpr std::size_t guard_size = std::size_t{64} * 1024;
struct ruleset_helper {
    pthread_t thread{};
    bool started = false;
    landlock_ruleset made{};
    alignas(guard_size) std::array<std::byte, guard_size + std::size_t{256} * 1024> stack;
};
ruleset_helper helper;

void* make_ruleset_on_helper(void*)
{
    helper.made = make_ruleset();
    return nullptr;
}

// Start the helper on the CPUs this thread may run on but is not on now;
// where there is no other, or its stack gets no guard, confine_run()
// makes the ruleset itself.
void start_ruleset_helper() noexcept
{
    cpu_set_t others;
    CPU_ZERO(&others);
    if (::sched_getaffinity(0, sizeof others, &others) != 0)
        return;
    if (auto const here = ::sched_getcpu(); here >= 0 && here < CPU_SETSIZE)
        CPU_CLR(here, &others);
    if (CPU_COUNT(&others) == 0 || ::mprotect(helper.stack.data(), guard_size, PROT_NONE) != 0)
        return;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return;
    helper.started = ::pthread_attr_setaffinity_np(&attributes, sizeof others, &others) == 0 &&
        ::pthread_attr_setstack(
            &attributes, helper.stack.data() + guard_size, helper.stack.size() - guard_size) == 0 &&
        ::pthread_create(&helper.thread, &attributes, make_ruleset_on_helper, nullptr) == 0;
    ::pthread_attr_destroy(&attributes);
}

// The ruleset: the helper's, once it has ended, or made here.
landlock_ruleset take_ruleset() noexcept
{
    if (helper.started && ::pthread_join(helper.thread, nullptr) == 0)
        return helper.made;
    return make_ruleset();
}

// In a build whose filter traps (SHOWSETTINGS_FILTER_TRAPS, for CI): say
// on standard error which call was off the list, then let it fail with
// ENOSYS as it does in any other build. A call that the C library,
// OpenSSL or Asio start to make is then seen before users meet it.
void report_call_off_the_list(int, siginfo_t* info, void* context)
{
    std::array<char, 64> text{};
    std::string_view const before = "system call ";
    std::string_view const after = " is not on the seccomp filter's list\n";
    auto* end = std::copy(before.begin(), before.end(), text.data());
    end = std::to_chars(end, end + 12, info->si_syscall).ptr;
    end = std::copy(after.begin(), after.end(), end);
    [[maybe_unused]] auto const written =
        ::write(STDERR_FILENO, text.data(), static_cast<std::size_t>(end - text.data()));
    auto* const interrupted = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    interrupted->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
    interrupted->uc_mcontext.regs[0] = static_cast<unsigned long long>(-ENOSYS);
#endif
}

// Every sanitizer's runtime defines this; nothing else does.
extern "C" [[gnu::weak]] void __sanitizer_print_stack_trace();  // NOLINT: the runtime's own name

bool sanitizers_linked_in()
{
    return &__sanitizer_print_stack_trace != nullptr;
}

// Load a seccomp filter that make_syscall_filter compiled at build time,
// with the process's own ID filled in. Gives whether it is in place.
template <std::size_t size> bool load_filter(std::array<sock_filter, size> program)
{
    for (auto& op : program)
        if (op.k == own_pid_placeholder)
            op.k = static_cast<std::uint32_t>(::getpid());
    if (syscall_filter_traps) {
        struct sigaction action { };
        action.sa_sigaction = report_call_off_the_list;
        action.sa_flags = SA_SIGINFO;
        ::sigaction(SIGSYS, &action, nullptr);
    }
    // For every thread of the process (TSYNC), though the helper has ended
    // by now: a thread left running would otherwise run unfiltered.
    sock_fprog const filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// The seccomp filter, where there is one: under valgrind there is none, as
// valgrind maps its own memory executable, in the process and as it goes,
// which the filter refuses; and what callgrind counts, the program's
// instructions, is the same without it. The sanitizers' runtime, where it
// is linked in (however the build asked for it), makes calls of its own.
bool restrict_with_seccomp()
{
    if (SHOWSETTINGS_UNDER_VALGRIND)
        return false;
    return sanitizers_linked_in() ? load_filter(syscall_filter_with_sanitizers) : load_filter(syscall_filter);
}

// A run that has not been taken over ends within its step limits
// (run_end.h), connecting and sending, and the close's second. Past that,
// and a little more, it is killed: by a timer armed before confining,
// which no call on the filter's list can lift (timer_settime,
// timer_delete, setitimer and alarm are not on it), and whose SIGKILL no
// handler, mask or ignored signal stops. The probe build's is shorter, for
// its test.
#if SHOWSETTINGS_CONFINEMENT_PROBE
constexpr auto run_deadline = std::chrono::seconds{5};
#else
constexpr auto run_deadline = step_limit * 2 + std::chrono::seconds{3};
#endif

void arm_deadline()
{
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    timer_t timer{};
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return;
    itimerspec const expiry{.it_interval = {}, .it_value = {.tv_sec = run_deadline.count(), .tv_nsec = 0}};
    ::timer_settime(timer, 0, &expiry, nullptr);
}

// Wipe the caller's environment: the strings the process started with
// (what /proc/PID/environ shows) and the list that names them.
void wipe_environment()
{
    auto** const entries = environ;
    for (auto** entry = entries; *entry != nullptr; ++entry)
        ::explicit_bzero(*entry, std::strlen(*entry));
    for (auto** entry = entries; *entry != nullptr; ++entry)
        *entry = nullptr;
}

}  // namespace

void prepare_confinement() noexcept
{
    // Where the trust store is comes from the environment, and finding it
    // allocates: done here, before the helper, which allocates nothing.
    static_cast<void>(find_trust_store());
    start_ruleset_helper();
}

void confine_run() noexcept
{
#if SHOWSETTINGS_CONFINEMENT_PROBE
    probe_prepare();
#endif
    // What the rest of the run reads that the confined process could not:
    // the time zone for the log line, and the trust store's locations,
    // which come from the environment.
    ::tzset();
    static_cast<void>(find_trust_store());
    wipe_environment();

    // Landlock holds for the calling thread only: the helper has ended
    // before it is in place.
    auto const ruleset = take_ruleset();

#if SHOWSETTINGS_LEAK_CHECK
    // LeakSanitizer checks at exit from a thread it makes and with ptrace,
    // both of which the filter refuses: check now instead, which also
    // turns the check at exit off. It reads all of the program's data, so
    // the helper's stack guard, of no more use, is made readable first.
    ::mprotect(helper.stack.data(), guard_size, PROT_READ | PROT_WRITE);
    __lsan_do_leak_check();
#endif
    arm_deadline();
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    [[maybe_unused]] auto const landlock_abi = restrict_with_landlock(ruleset);
    [[maybe_unused]] auto const filtered = restrict_with_seccomp();

#if SHOWSETTINGS_CONFINEMENT_PROBE
    probe_confinement(landlock_abi, filtered);
#endif
}
