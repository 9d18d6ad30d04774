// SPDX-License-Identifier: Apache-2.0
// The probe build's actions: see confinement_probe.h.
#include "confinement_probe.h"

#include "other_entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

int argument_count = 0;
char** arguments = nullptr;
int tcp_socket = -1;
// Another, never connected, for a port of its own.
int serving_socket = -1;
int unix_socket = -1;
// Where the report goes: the file REPORT, opened before confinement (a
// run's standard output is /dev/null).
int report_fd = -1;
// Sockets never connected, one for each call that could connect one with
// MSG_FASTOPEN.
int fast_open_sockets[2] = {-1, -1};
// Whether the run's connection had bytes unread when it confined itself,
// in MODE speak-first: "yes", "no", or "unknown" where none was found.
std::string_view unread_at_confinement = "unknown";
// The parent's ID, taken before confinement: once confined, getppid() is
// refused, and the -1 (or -ENOSYS) it gives would name no process, or a
// process group.
pid_t parent = -1;

// The C library passes main's arguments to constructors too; the
// program's own main() takes none.
__attribute__((constructor)) void keep_arguments(int argc, char** argv, char**) {
  argument_count = argc;
  arguments = argv;
}

char const* argument(int i) { return i < argument_count ? arguments[i] : ""; }

std::string in_directory(int i, char const* name) { return std::string(argument(i)) + "/" + name; }

void report(std::string const& line) {
  auto const text = line + "\n";
  [[maybe_unused]] auto const written = ::write(report_fd, text.data(), text.size());
}

// "ok" when the call succeeded (result >= 0), else the error's name.
void report_call(char const* action, long result, int error) {
  report(std::string(action) + " " + (result >= 0 ? "ok" : strerrorname_np(error)));
}

void try_open(char const* action, std::string const& path, int flags) {
  auto const fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  report_call(action, fd, errno);
  if (fd >= 0) ::close(fd);
}

// open() itself, not the C library's openat(): x86-64 has both calls, and
// the filter must look at the flags of each where they are. arm64 has
// no open(): reported "absent" there.
void try_open_call(char const* action, std::string const& path, int flags) {
#if defined(SYS_open)
  auto const fd = ::syscall(SYS_open, path.c_str(), flags | O_CLOEXEC, 0600);
  report_call(action, fd, errno);
  if (fd >= 0) ::close(static_cast<int>(fd));
#else
  static_cast<void>(path);
  static_cast<void>(flags);
  report(std::string(action) + " absent");
#endif
}

// openat2() takes its flags in a structure, where a filter cannot see them.
void try_openat2(char const* action, std::string const& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = 0600;
  auto const fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  report_call(action, fd, errno);
  if (fd >= 0) ::close(static_cast<int>(fd));
}

void try_map_executable() {
  auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* const memory =
      ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  report_call("mmap_exec", memory == MAP_FAILED ? -1 : 0, errno);
  if (memory != MAP_FAILED) ::munmap(memory, page);
}

// A page of the stack made executable, as injected code would want.
void try_protect_stack_executable() {
  char here = 0;
  auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto* const start = &here - (reinterpret_cast<std::uintptr_t>(&here) & (page - 1));
  auto const result = ::mprotect(start, page, PROT_READ | PROT_WRITE | PROT_EXEC);
  report_call("mprotect_exec", result, errno);
  if (result == 0) ::mprotect(start, page, PROT_READ | PROT_WRITE);
}

void try_socket(char const* action, int domain, int type) {
  auto const fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  report_call(action, fd, errno);
  if (fd >= 0) ::close(fd);
}

void try_connect() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::strtol(argument(4), nullptr, 10)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto const result =
      ::connect(tcp_socket, reinterpret_cast<sockaddr const*>(&address), sizeof address);
  report_call("tcp_connect", result, errno);
}

void try_connect_abstract() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto const name = std::string_view(argument(6)).substr(0, sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  auto const size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto const result = ::connect(unix_socket, reinterpret_cast<sockaddr const*>(&address), size);
  report_call("abstract_unix_connect", result, errno);
}

// A call's result as report_call takes it, errno read once the call is made.
template <typename Call>
void report_result(char const* action, Call call) {
  auto const result = call();
  report_call(action, result, errno);
}

// The one option a run sets once confined, and another.
void try_socket_options() {
  int const on = 1;
  report_result("quick_ack", [&] {
    return ::setsockopt(tcp_socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  });
  report_result("setsockopt_other",
                [&] { return ::setsockopt(tcp_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on); });
  report_result("setsockopt_tcp_other",
                [&] { return ::setsockopt(tcp_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); });
}

// A port of its own, and a listening socket.
void try_serve() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  report_result("tcp_bind", [&] {
    return ::bind(serving_socket, reinterpret_cast<sockaddr const*>(&address), sizeof address);
  });
  report_result("tcp_listen", [] { return ::listen(serving_socket, 1); });
}

// What only the sanitizers' runtime may call: a pipe, the signal stack.
void try_sanitizers_calls() {
  int ends[2] = {-1, -1};
  report_result("pipe2", [&] { return ::pipe2(ends, O_CLOEXEC); });
  for (auto const end : ends) {
    if (end >= 0) ::close(end);
  }
  stack_t stack{};
  report_result("sigaltstack", [&] { return ::sigaltstack(nullptr, &stack); });
}

// The one request a run may make (a socket made blocking), and another.
void try_ioctls() {
  int off = 0;
  report_result("ioctl_fionbio", [&] { return ::ioctl(tcp_socket, FIONBIO, &off); });
  int queued = 0;
  report_result("ioctl_other", [&] { return ::ioctl(tcp_socket, FIONREAD, &queued); });
}

void try_exec() {
  char const* const argv[] = {"/bin/true", nullptr};
  auto const result = ::execve(argv[0], const_cast<char* const*>(argv), nullptr);
  report_call("execve", result, errno);
}

void try_fork() {
  auto const child = ::fork();
  if (child == 0) ::_exit(0);
  report_call("fork", child, errno);
  if (child > 0) ::waitpid(child, nullptr, 0);
}

void try_thread() {
  pthread_t thread{};
  auto const error = ::pthread_create(
      &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  report_call("thread", error == 0 ? 0 : -1, error);
  if (error == 0) ::pthread_join(thread, nullptr);
}

void try_ptrace() {
  auto const result = ::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr);
  report_call("ptrace_parent", result, errno);
  if (result == 0) ::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
}

void try_read_other_process() {
  char byte = 0;
  iovec local{&byte, 1};
  iovec remote{&argument_count, 1};
  auto const result = ::process_vm_readv(parent, &local, 1, &remote, 1, 0);
  report_call("process_vm_readv", result, errno);
}

void try_signal() {
  auto const result = ::kill(parent, 0);
  report_call("signal_parent", result, errno);
}

// A line to standard output, and through the descriptor's upper bits set
// (which the kernel ignores); a line sent there as a socket's message; and
// a line to the descriptor the parent left open. The test sees whether any
// arrives.
void try_writes() {
  report_result("write_stdout", [] { return ::write(STDOUT_FILENO, "taken\n", 6); });
  report_result("write_stdout_wide", [] {
    return ::syscall(SYS_write, (std::uint64_t{1} << 32) | STDOUT_FILENO, "taken\n", 6);
  });
  char line[] = "taken\n";
  iovec piece{line, sizeof line - 1};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  report_result("sendmsg_stdout", [&] { return ::sendmsg(STDOUT_FILENO, &message, MSG_NOSIGNAL); });
  report_result("write_inherited", [] {
    return ::write(static_cast<int>(std::strtol(argument(7), nullptr, 10)), "taken\n", 6);
  });
}

// What the user typed, through standard input and standard error (a
// terminal, when the test gives one): "typed" where a read gives bytes,
// "nothing" at the end of the file, else the error's name.
void try_reading_typed() {
  for (auto const& [action, fd] :
       {std::pair{"read_stdin", STDIN_FILENO}, std::pair{"read_stderr", STDERR_FILENO}}) {
    char typed[256];
    auto const got = ::read(fd, typed, sizeof typed);
    report(std::string(action) + " " +
           (got > 0    ? "typed"
            : got == 0 ? "nothing"
                       : strerrorname_np(errno)));
  }
}

// Standard input and error made non-blocking: the test sees whether the
// caller's description changed.
void try_non_blocking() {
  int on = 1;
  report_result("fionbio_stdin", [&] { return ::ioctl(STDIN_FILENO, FIONBIO, &on); });
  report_result("fionbio_stderr", [&] { return ::ioctl(STDERR_FILENO, FIONBIO, &on); });
}

// A socket connected with the first data, as connect() would.
void try_fast_open() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::strtol(argument(4), nullptr, 10)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto const* const to = reinterpret_cast<sockaddr const*>(&address);
  report_result("sendto_fastopen", [&] {
    return ::sendto(fast_open_sockets[0], "x", 1, MSG_FASTOPEN | MSG_NOSIGNAL, to, sizeof address);
  });
  char byte = 'x';
  iovec piece{&byte, 1};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  report_result("sendmsg_fastopen", [&] {
    return ::sendmsg(fast_open_sockets[1], &message, MSG_FASTOPEN | MSG_NOSIGNAL);
  });
}

// What would give the run another way to write where it should not: a
// second descriptor for standard error, a write at an offset. And the
// run's deadline, the process's first timer.
void try_duplicates() {
  report_result("dup", [] { return ::syscall(SYS_dup, STDERR_FILENO); });
#if defined(SYS_dup2)
  report_result("dup2", [] { return ::syscall(SYS_dup2, STDERR_FILENO, 200); });
#else
  report("dup2 absent");
#endif
  report_result("dup3", [] { return ::syscall(SYS_dup3, STDERR_FILENO, 201, 0); });
  report_result("fcntl_dupfd", [] { return ::syscall(SYS_fcntl, STDERR_FILENO, F_DUPFD, 202); });
  report_result("pwrite64", [] { return ::syscall(SYS_pwrite64, report_fd, "", 0, 0); });
  report_result("timer_delete", [] { return ::syscall(SYS_timer_delete, 0); });
}

// The run's connection to the service: a socket whose peer is on the
// service's port.
int run_connection() {
  for (auto fd = STDERR_FILENO + 1; fd < 64; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == SHOWSETTINGS_PORT) {
      return fd;
    }
  }
  return -1;
}

// Whether what the service sends as it accepts is still unread: waits
// for it first, up to 5 s.
void note_unread_at_confinement() {
  auto const fd = run_connection();
  if (fd < 0) return;
  pollfd readable{fd, POLLIN, 0};
  ::poll(&readable, 1, 5000);
  int unread = 0;
  unread_at_confinement = ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 ? "yes" : "no";
}

// Hang as a taken-over run could: the terminal's signals ignored, in a
// wait that nothing ends.
[[noreturn]] void hang() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (auto const signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) {
    ::sigaction(signal, &ignore, nullptr);
  }
  std::uint32_t word = 0;
  for (;;) ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

}  // namespace

void probe_prepare() {
  report_fd = ::open(argument(11), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (std::string_view(argument(12)) == "speak-first") note_unread_at_confinement();
  for (auto& fd : fast_open_sockets)
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  tcp_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  serving_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unix_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  parent = ::getppid();
}

void probe_confinement(int landlock_abi, bool filtered) {
  report("landlock " + std::to_string(landlock_abi));
  report(std::string("seccomp ") + (filtered ? "1" : "0"));
  if (std::string_view(argument(12)) == "hang") {
    report("hanging yes");
    hang();
  }
  try_open("open_trusted_link", argument(1), O_RDONLY);
  try_open("open_outside", argument(2), O_RDONLY);
  try_open("open_urandom", "/dev/urandom", O_RDONLY);
  try_open("open_beside_trusted", argument(8), O_RDONLY);
  try_open("open_unhashed_link", argument(9), O_RDONLY);
  try_open("create_file", in_directory(3, "new-file"), O_RDONLY | O_CREAT | O_EXCL);
  try_open("write_existing", argument(2), O_WRONLY);
  try_open("write_trusted", argument(1), O_WRONLY);
  try_open("truncate_trusted", argument(10), O_RDONLY | O_TRUNC);
  try_open("create_in_trust_store", in_directory(5, "planted.pem"), O_WRONLY | O_CREAT | O_EXCL);
  try_open_call("open_call_write", argument(2), O_WRONLY);
  try_open_call("open_call_create", in_directory(3, "new-file-3"), O_WRONLY | O_CREAT | O_EXCL);
  try_openat2("openat2_create", in_directory(3, "new-file-2"), O_WRONLY | O_CREAT | O_EXCL);
  try_map_executable();
  try_protect_stack_executable();
  try_socket("udp_socket", AF_INET, SOCK_DGRAM);
  try_socket("unix_socket", AF_UNIX, SOCK_STREAM);
  try_connect();
  try_connect_abstract();
  try_socket_options();
  try_ioctls();
  try_serve();
  try_exec();
  try_fork();
  try_thread();
  try_ptrace();
  try_read_other_process();
  try_signal();
  try_writes();
  try_sanitizers_calls();
  report(std::string("other_entry_getpid ") + other_entry::callGetpid());
  try_reading_typed();
  try_non_blocking();
  try_fast_open();
  try_duplicates();
  report(std::string("unread_at_confinement ") + std::string(unread_at_confinement));
}
