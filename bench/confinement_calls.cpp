// SPDX-License-Identifier: Apache-2.0
// What the calls a run makes at its start and as it confines itself cost,
// each in a process of its own (a seccomp filter stays for the process),
// timed with the monotonic clock around the calls alone; the median and
// the quartiles of RUNS processes, in microseconds:
//   descriptors   standard_descriptors.cpp's work: close_range above 2,
//                 /dev/null on 0 and 1, standard error checked (and, on a
//                 terminal, reopened write-only); "again": a second time
//                 in the same process;
//   reopen        the reopening alone, of a pseudo-terminal made here;
//   deadline      timer_create and timer_settime of the run's deadline;
//   filter        loading the seccomp filter of HEADER (prctl no_new_privs
//                 first, not timed).
//
//   g++ -std=c++20 -O2 -I build/generated -DFILTER_HEADER='"syscall_filter.h"' \
//       bench/confinement_calls.cpp showSettings/standard_descriptors.cpp -o confinement_calls
//   ./confinement_calls [RUNS]
//
// HEADER is make_syscall_filter's output (build/generated/syscall_filter.h
// after a build of the release preset); another commit's, for a
// comparison.
#include FILTER_HEADER

#include "../showSettings/standard_descriptors.h"

#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now_us()
{
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) * 1e6 + static_cast<double>(at.tv_nsec) / 1e3;
}

// Runs `measure` in a child RUNS times; each child writes its time in
// microseconds (a double) to a pipe. Gives the times, sorted.
template <typename Measure> std::vector<double> in_children(int runs, Measure measure)
{
    std::vector<double> times;
    for (auto i = 0; i < runs; ++i) {
        std::array<int, 2> ends{};
        if (pipe(ends.data()) != 0)
            std::exit(1);
        auto const child = fork();
        if (child == 0) {
            close(ends[0]);
            if (ends[1] != 4) {
                dup2(ends[1], 4);
                close(ends[1]);
                ends[1] = 4;
            }
            auto const took = measure();
            [[maybe_unused]] auto const written = write(ends[1], &took, sizeof took);
            _exit(0);
        }
        close(ends[1]);
        double took = -1;
        if (read(ends[0], &took, sizeof took) == sizeof took && took >= 0)
            times.push_back(took);
        close(ends[0]);
        waitpid(child, nullptr, 0);
    }
    std::sort(times.begin(), times.end());
    return times;
}

void print(char const* name, std::vector<double> const& times)
{
    if (times.empty())
        return;
    auto const at = [&](double q) {
        return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))];
    };
    std::printf("%-12s median %7.1f us  (quartiles %.1f to %.1f, %zu runs)\n", name, at(0.5), at(0.25),
        at(0.75), times.size());
}

}  // namespace

int main(int argc, char** argv)
{
    auto const runs = argc > 1 ? std::atoi(argv[1]) : 201;
    std::printf("filter of %zu instructions\n", syscall_filter.size());
    // The pipe a child reports through, kept as a process substitution is.
    print("descriptors", in_children(runs, [] {
        setenv("SSL_CERT_FILE", "/dev/fd/4", 1);
        auto const start = now_us();
        take_standard_descriptors();
        return now_us() - start;
    }));
    // The same a second time in the process: the calls without the first
    // touch of the pages they use (copied on write after fork).
    print("again", in_children(runs, [] {
        setenv("SSL_CERT_FILE", "/dev/fd/4", 1);
        take_standard_descriptors();
        auto const start = now_us();
        take_standard_descriptors();
        return now_us() - start;
    }));
    print("reopen", in_children(runs, [] {
        auto const master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        auto const slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        dup2(slave, STDERR_FILENO);
        auto const start = now_us();
        auto const fd = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        fcntl(fd, F_SETFL, 0);
        dup3(fd, STDERR_FILENO, 0);
        close(fd);
        return now_us() - start;
    }));
    print("deadline", in_children(runs, [] {
        auto const start = now_us();
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGKILL;
        timer_t timer{};
        timer_create(CLOCK_MONOTONIC, &event, &timer);
        itimerspec const expiry{.it_interval = {}, .it_value = {.tv_sec = 60, .tv_nsec = 0}};
        timer_settime(timer, 0, &expiry, nullptr);
        return now_us() - start;
    }));
    print("filter", in_children(runs, [] {
        auto program = syscall_filter;
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        sock_fprog const filter{static_cast<unsigned short>(program.size()), program.data()};
        auto const start = now_us();
        auto const loaded = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
        auto const took = now_us() - start;
        return loaded ? took : -1.0;
    }));
}
