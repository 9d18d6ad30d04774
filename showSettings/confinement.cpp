// Confinement of a run: see confinement.h.

#include "confinement.h"

#include "trust_store.h"

#include "syscall_filter.h"

#include <linux/landlock.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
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

extern char** environ;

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

// The directory part of a symbolic link's target, as seen from `directory`
// where the link is; empty for a target in `directory` itself.
std::string target_directory(std::string const& directory, std::string_view target)
{
    auto const slash = target.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    auto const part = target.substr(0, slash == 0 ? 1 : slash);
    return target.front() == '/' ? std::string(part) : directory + '/' + std::string(part);
}

// Where the trust store's files are: the bundle, each hashed directory,
// and the directories that their entries' symbolic links lead to (Debian's
// /etc/ssl/certs links into /usr/share/ca-certificates). The kernel
// follows a symbolic link to what it names, so the bundle's and each
// directory's path stand for wherever they lead. A link whose target is
// itself a link to a third place is followed one step only.
std::vector<std::string> trust_store_paths()
{
    auto const& store = find_trust_store();
    std::vector<std::string> paths;
    if (store.bundle && !store.bundle->empty())
        paths.push_back(*store.bundle);
    if (!store.directories)
        return paths;

    std::set<std::string> targets;
    std::string_view list = *store.directories;
    while (!list.empty()) {
        auto const colon = list.find(':');
        std::string const directory(list.substr(0, colon));
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
        if (directory.empty())
            continue;
        paths.push_back(directory);
        auto* const entries = ::opendir(directory.c_str());
        if (entries == nullptr)
            continue;
        std::array<char, 4096> target{};
        while (auto const* const entry = ::readdir(entries)) {
            if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                continue;
            auto const size = ::readlinkat(::dirfd(entries), entry->d_name, target.data(), target.size());
            if (size <= 0)
                continue;
            auto where = target_directory(directory, {target.data(), static_cast<std::size_t>(size)});
            if (!where.empty())
                targets.insert(std::move(where));
        }
        ::closedir(entries);
    }
    paths.insert(paths.end(), targets.begin(), targets.end());
    return paths;
}

// Let the ruleset read beneath `path`, or the file it is; a path that
// cannot be opened is left out, as nothing could be read there anyway.
void allow_reading(int ruleset, char const* path)
{
    auto const fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status { };
    if (::fstat(fd, &status) == 0) {
        landlock_path_beneath_attr const rule{
            .allowed_access = S_ISDIR(status.st_mode)
                ? LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR
                : LANDLOCK_ACCESS_FS_READ_FILE,
            .parent_fd = fd,
        };
        landlock_add_rule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule);
    }
    ::close(fd);
}

// Landlock at the highest ABI the kernel has: the trust store readable,
// nothing else of the filesystem; from ABI 4 no TCP bind or connect; from
// ABI 6 no abstract UNIX socket or signal outside the process. Gives the
// ABI enforced, 0 for none (no Landlock in the kernel, or it is off).
int restrict_with_landlock()
{
    auto const abi = landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return 0;
    ruleset_attr const attr{
        .handled_access_fs = fs_access(abi),
        .handled_access_net = abi >= 4 ? LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP : 0,
        .scoped = abi >= 6 ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL : 0,
    };
    auto const ruleset = landlock_create_ruleset(&attr, sizeof attr, 0);
    if (ruleset < 0)
        return 0;
    // Where the C++ library's and OpenSSL's random numbers come from when
    // the CPU and the kernel offer no call for them.
    allow_reading(ruleset, "/dev/urandom");
    try {
        for (auto const& path : trust_store_paths())
            allow_reading(ruleset, path.c_str());
    } catch (std::bad_alloc const&) {
        // Out of memory: what is left out stays unreadable, which can only
        // make the run refuse the service, never trust more.
    }
    auto const enforced = landlock_restrict_self(ruleset) == 0;
    ::close(ruleset);
    return enforced ? abi : 0;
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
extern "C" [[gnu::weak]] void __sanitizer_print_stack_trace();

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
    sock_fprog const filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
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

#if SHOWSETTINGS_LEAK_CHECK
    // LeakSanitizer checks at exit from a thread it makes and with ptrace,
    // both of which the filter refuses: check now instead, which also
    // turns the check at exit off.
    __lsan_do_leak_check();
#endif

    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    [[maybe_unused]] auto const landlock_abi = restrict_with_landlock();
    [[maybe_unused]] auto const filtered = restrict_with_seccomp();

#if SHOWSETTINGS_CONFINEMENT_PROBE
    probe_confinement(landlock_abi, filtered);
#endif
}
