// The probe build's actions: see confinement_probe.h.
#include "confinement_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int argument_count = 0;
char** arguments = nullptr;
int tcp_socket = -1;

// The C library passes main's arguments to constructors too; the
// program's own main() takes none.
__attribute__((constructor)) void keep_arguments(int argc, char** argv, char**)
{
    argument_count = argc;
    arguments = argv;
}

char const* argument(int i)
{
    return i < argument_count ? arguments[i] : "";
}

void report(std::string const& line)
{
    auto const text = line + "\n";
    [[maybe_unused]] auto const written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// "ok" when the call succeeded (result >= 0), else the error's name.
void report_call(char const* action, long result, int error)
{
    report(std::string(action) + " " + (result >= 0 ? "ok" : strerrorname_np(error)));
}

void try_open(char const* action, char const* path, int flags)
{
    auto const fd = ::open(path, flags | O_CLOEXEC, 0600);
    report_call(action, fd, errno);
    if (fd >= 0)
        ::close(fd);
}

void try_socket(char const* action, int domain, int type)
{
    auto const fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    report_call(action, fd, errno);
    if (fd >= 0)
        ::close(fd);
}

void try_connect()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argument(4))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto const result = ::connect(tcp_socket, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    report_call("tcp_connect", result, errno);
}

void try_exec()
{
    char const* const argv[] = {"/bin/true", nullptr};
    auto const result = ::execve(argv[0], const_cast<char* const*>(argv), nullptr);
    report_call("execve", result, errno);
}

void try_fork()
{
    auto const child = ::fork();
    if (child == 0)
        ::_exit(0);
    report_call("fork", child, errno);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
}

void try_thread()
{
    pthread_t thread{};
    auto const error = ::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    report_call("thread", error == 0 ? 0 : -1, error);
    if (error == 0)
        ::pthread_join(thread, nullptr);
}

void try_ptrace()
{
    auto const result = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    report_call("ptrace", result, errno);
}

void try_read_other_process()
{
    char byte = 0;
    iovec local{&byte, 1};
    iovec remote{&argument_count, 1};
    auto const result = ::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0);
    report_call("process_vm_readv", result, errno);
}

void try_signal()
{
    auto const result = ::kill(::getppid(), 0);
    report_call("signal_parent", result, errno);
}

}  // namespace

void probe_prepare()
{
    tcp_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void probe_confinement(int landlock_abi, bool filtered)
{
    report("landlock " + std::to_string(landlock_abi));
    report(std::string("seccomp ") + (filtered ? "1" : "0"));
    try_open("open_trusted_link", argument(1), O_RDONLY);
    try_open("open_outside", argument(2), O_RDONLY);
    try_open("create_file", argument(3), O_WRONLY | O_CREAT | O_EXCL);
    try_socket("udp_socket", AF_INET, SOCK_DGRAM);
    try_socket("unix_socket", AF_UNIX, SOCK_STREAM);
    try_connect();
    try_exec();
    try_fork();
    try_thread();
    try_ptrace();
    try_read_other_process();
    try_signal();
}
