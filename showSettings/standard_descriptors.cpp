// SPDX-License-Identifier: Apache-2.0
// The descriptors a run starts with: see standard_descriptors.h.

#include "standard_descriptors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436  // Linux 5.9; the same number on every architecture
#endif

namespace {

// At most this many descriptors are kept for the trust store's
// variables: one for SSL_CERT_FILE, the rest for SSL_CERT_DIR's list.
constexpr std::size_t most_kept = 8;

struct kept_descriptors {
    std::array<int, most_kept> fds{};
    std::size_t count = 0;
};

// The descriptor above standard error that `path` names as the process's
// own (/dev/fd/N or /proc/self/fd/N), else -1.
int named_descriptor(std::string_view path)
{
    for (std::string_view const prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix))
            continue;
        path.remove_prefix(prefix.size());
        auto fd = -1;
        auto const* const end = path.data() + path.size();
        auto const [stop, error] = std::from_chars(path.data(), end, fd);
        return error == std::errc{} && stop == end && fd > STDERR_FILENO ? fd : -1;
    }
    return -1;
}

void keep_named(kept_descriptors& kept, std::string_view path)
{
    auto const fd = named_descriptor(path);
    if (fd >= 0 && kept.count < kept.fds.size())
        kept.fds.at(kept.count++) = fd;
}

// The descriptors the trust store's variables name, in order.
kept_descriptors descriptors_to_keep()
{
    kept_descriptors kept;
    if (auto const* const file = ::secure_getenv("SSL_CERT_FILE"))
        keep_named(kept, file);
    if (auto const* const directories = ::secure_getenv("SSL_CERT_DIR")) {
        std::string_view list = directories;
        while (!list.empty()) {
            auto const colon = list.find(':');
            keep_named(kept, list.substr(0, colon));
            list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
        }
    }
    std::sort(kept.fds.begin(), kept.fds.begin() + static_cast<std::ptrdiff_t>(kept.count));
    return kept;
}

// Close descriptors first to last with close_range, which C libraries
// before glibc 2.34 do not wrap; false where the kernel has it not.
bool close_range(unsigned first, unsigned last)
{
    return first > last || ::syscall(SYS_close_range, first, last, 0U) == 0;
}

// Without close_range (kernels before 5.9): close each descriptor above
// standard error that /proc/self/fd lists and that is not kept, until a
// listing shows none (closing while listing may skip one). glibc's
// closefrom() would do the same, but ends the process where it cannot.
bool close_listed(std::span<int const> kept)
{
    auto const directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    alignas(dirent64) std::array<char, 4096> entries;
    for (auto closed = true; closed;) {
        closed = false;
        ::lseek(directory, 0, SEEK_SET);
        for (long filled = 0; (filled = ::getdents64(directory, entries.data(), entries.size())) > 0;) {
            for (long offset = 0; offset < filled;) {
                dirent64 header;
                std::memcpy(&header, entries.data() + offset, offsetof(dirent64, d_name));
                std::string_view const name = entries.data() + offset + offsetof(dirent64, d_name);
                offset += header.d_reclen;
                auto fd = -1;
                std::from_chars(name.data(), name.data() + name.size(), fd);
                if (fd > STDERR_FILENO && fd != directory &&
                    std::find(kept.begin(), kept.end(), fd) == kept.end())
                    closed = ::close(fd) == 0 || closed;
            }
        }
    }
    ::close(directory);
    return true;
}

// Close every descriptor above standard error but the kept ones.
bool close_inherited(kept_descriptors const& kept)
{
    auto from = unsigned{STDERR_FILENO + 1};
    auto ranges_closed = true;
    for (std::size_t i = 0; i < kept.count && ranges_closed; ++i) {
        auto const fd = static_cast<unsigned>(kept.fds.at(i));
        ranges_closed = fd < from || close_range(from, fd - 1);
        from = std::max(from, fd + 1);
    }
    ranges_closed = ranges_closed && close_range(from, std::numeric_limits<unsigned>::max());
    return ranges_closed || close_listed(std::span(kept.fds.data(), kept.count));
}

// Whether two descriptions are of one file.
bool same_file(struct stat const& one, struct stat const& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_rdev == other.st_rdev;
}

// Where standard error can be read, put a write-only description of the
// same file in its place: reopened through /proc/self/fd/2, or a terminal
// by its name where /proc is not mounted. A regular file stays as given,
// as a new description would write at an offset of its own, behind the
// caller's back; so does what cannot be reopened (a socket).
void make_standard_error_write_only()
{
    auto const flags = ::fcntl(STDERR_FILENO, F_GETFL);
    struct stat given { };
    if ((flags & O_ACCMODE) != O_RDWR || ::fstat(STDERR_FILENO, &given) != 0 || S_ISREG(given.st_mode))
        return;
    // Not waiting for a reader or a carrier: a description of its own,
    // made blocking again below.
    constexpr auto reopen = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    auto fd = ::open("/proc/self/fd/2", reopen);
    std::array<char, PATH_MAX> name{};
    if (fd < 0 && ::ttyname_r(STDERR_FILENO, name.data(), name.size()) == 0)
        fd = ::open(name.data(), reopen);
    if (fd < 0)
        return;
    struct stat reopened { };
    if (::fstat(fd, &reopened) == 0 && same_file(given, reopened) &&
        ::fcntl(fd, F_SETFL, (flags & O_APPEND) != 0 ? O_APPEND : 0) == 0)
        ::dup3(fd, STDERR_FILENO, 0);
    ::close(fd);
}

}  // namespace

std::string_view take_standard_descriptors() noexcept
{
    if (!close_inherited(descriptors_to_keep()))
        return "cannot close the descriptors it inherited: no close_range (Linux 5.9) and no /proc";
    // A closed standard error gets /dev/null too, so that no descriptor the
    // run makes takes its place.
    // Opened without O_CLOEXEC: where standard input was closed, this is
    // it.
    auto const null = ::open("/dev/null", O_RDWR);  // NOLINT(android-cloexec-open)
    if (null < 0)
        return "cannot open /dev/null";
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (::fcntl(STDERR_FILENO, F_GETFD) < 0)
        ::dup2(null, STDERR_FILENO);
    else
        make_standard_error_write_only();
    if (null > STDERR_FILENO)
        ::close(null);
    return {};
}
