// SPDX-License-Identifier: Apache-2.0
// syscall_filter_check ARCH HEADER: runs the seccomp filters that
// make_syscall_filter wrote to HEADER for ARCH (x86_64, aarch64, as
// libseccomp names them) over a table of calls, as the kernel would run
// them, and checks what each gives: without loading either, so that the
// filter of another architecture is checked here too. Each line says what
// a call gave where it is not what it should; the exit status is 1 then,
// or where the filter has an instruction this does not run.
#include <seccomp.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

using Program = std::vector<sock_filter>;

struct Filters {
  Program plain;
  Program withSanitizers;
  std::uint32_t ownPid = 0;
};

// The numbers in `text`, in order, each decimal or 0x hexadecimal.
std::vector<std::uint64_t> numbersIn(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const bool hex = text.substr(i, 2) == "0x";
    const std::size_t from = hex ? i + 2 : i;
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(text.data() + from, text.data() + text.size(), value, hex ? 16 : 10);
    if (error != std::errc{}) break;
    numbers.push_back(value);
    i = static_cast<std::size_t>(end - text.data());
  }
  return numbers;
}

// The two arrays of the header and its placeholder for the process's ID;
// none where a line in an array is not an instruction.
std::optional<Filters> readHeader(const char* path) {
  std::ifstream in(path);
  Filters filters;
  Program* into = nullptr;
  bool placeholder = false;
  for (std::string line; std::getline(in, line);) {
    const auto numbers = numbersIn(line);
    if (line.find("> syscall_filter{{") != std::string::npos) {
      into = &filters.plain;
    } else if (line.find("> syscall_filter_with_sanitizers{{") != std::string::npos) {
      into = &filters.withSanitizers;
    } else if (line == "}};") {
      into = nullptr;
    } else if (line.find(" own_pid_placeholder = ") != std::string::npos && !numbers.empty()) {
      filters.ownPid = static_cast<std::uint32_t>(numbers.back());
      placeholder = true;
    } else if (into != nullptr) {
      if (numbers.size() != 4 || line.find('{') == std::string::npos) {
        (void)std::fprintf(stderr, "not an instruction: %s\n", line.c_str());
        return std::nullopt;
      }
      into->push_back({static_cast<std::uint16_t>(numbers[0]),
                       static_cast<std::uint8_t>(numbers[1]), static_cast<std::uint8_t>(numbers[2]),
                       static_cast<std::uint32_t>(numbers[3])});
    }
  }
  if (filters.plain.empty() || filters.withSanitizers.empty() || !placeholder) return std::nullopt;
  return filters;
}

// The filter's answer to `data`, as the kernel's classic BPF gives it;
// none where the program has an instruction not run here (main() refuses
// such a program first), or leaves its end or the structure.
std::optional<std::uint32_t> run(const Program& program, const seccomp_data& data) {
  std::array<std::uint32_t, BPF_MEMWORDS> memory{};
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    auto jump = [&](bool taken) { pc += taken ? op.jt : op.jf; };
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k + 4 > sizeof data) return std::nullopt;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + op.k, 4);
        break;
      case BPF_LD | BPF_MEM:
        if (op.k >= memory.size()) return std::nullopt;
        a = memory[op.k];
        break;
      case BPF_ST:
        if (op.k >= memory.size()) return std::nullopt;
        memory[op.k] = a;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= op.k;
        break;
      case BPF_JMP | BPF_JA:
        pc += op.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        jump(a == op.k);
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        jump(a > op.k);
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        jump(a >= op.k);
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        jump((a & op.k) != 0);
        break;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// An answer as the table names it: "allow", an errno action by the
// error's name, or the action's value.
std::string nameOf(std::uint32_t action) {
  if (action == SECCOMP_RET_ALLOW) return "allow";
  if ((action & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO) {
    const char* name = strerrorname_np(static_cast<int>(action & SECCOMP_RET_DATA));
    return name != nullptr ? name : std::to_string(action & SECCOMP_RET_DATA);
  }
  char text[16];
  (void)std::snprintf(text, sizeof text, "0x%08" PRIx32, action);
  return text;
}

// Stands for the process's own ID in a row's arguments.
constexpr std::uint64_t kOwnPid = ~std::uint64_t{0};

// A call, by name, with its arguments, through this architecture's entry
// or the other's (x86-64's 32-bit one, arm64's AArch32 one); what the
// filter must answer, and what the one with the sanitizers' calls must
// (nullptr: the same).
struct Row {
  const char* call;
  std::array<std::uint64_t, 6> args;
  bool otherEntry;
  const char* expected;
  const char* withSanitizers;
};

constexpr std::uint64_t kHighFd = (std::uint64_t{1} << 32) | 1;

const Row kRows[] = {
    {"getpid", {}, true, "ENOSYS", nullptr},
    {"openat", {0, 0, O_WRONLY}, true, "ENOSYS", nullptr},
    {"getpid", {}, false, "allow", nullptr},
    {"read", {0}, false, "allow", nullptr},
    // Files only to read, whichever way they are opened.
    {"openat", {0, 0, O_RDONLY | O_CLOEXEC, 0600}, false, "allow", nullptr},
    {"openat", {0, 0, O_WRONLY}, false, "EPERM", nullptr},
    {"openat", {0, 0, O_RDWR}, false, "EPERM", nullptr},
    {"openat", {0, 0, O_RDONLY | O_CREAT, 0600}, false, "EPERM", nullptr},
    {"openat", {0, 0, O_RDONLY | O_TRUNC}, false, "EPERM", nullptr},
    {"openat", {0, 0, O_WRONLY | O_APPEND}, false, "EPERM", nullptr},
    {"openat", {0, O_WRONLY, O_RDONLY}, false, "allow", nullptr},
    {"open", {0, O_RDONLY | O_CLOEXEC, 0600}, false, "allow", nullptr},
    {"open", {0, O_WRONLY, 0}, false, "EPERM", nullptr},
    {"open", {0, O_RDONLY | O_CREAT, 0}, false, "EPERM", nullptr},
    {"open", {0, O_RDONLY, O_WRONLY}, false, "allow", nullptr},
    {"openat2", {}, false, "ENOSYS", nullptr},
    // Writes wherever the run has a descriptor (standard input and output
    // are /dev/null); but no socket connected by its first data.
    {"write", {0}, false, "allow", nullptr},
    {"write", {1}, false, "allow", nullptr},
    {"write", {kHighFd}, false, "allow", nullptr},
    {"write", {2}, false, "allow", nullptr},
    {"writev", {1}, false, "allow", nullptr},
    {"sendto", {1}, false, "allow", nullptr},
    {"sendto", {5, 0, 1, MSG_NOSIGNAL}, false, "allow", nullptr},
    {"sendto", {5, 0, 1, MSG_FASTOPEN}, false, "EPERM", nullptr},
    {"sendto", {5, 0, 1, MSG_FASTOPEN | MSG_NOSIGNAL}, false, "EPERM", nullptr},
    {"sendmsg", {5}, false, "allow", nullptr},
    {"sendmsg", {5, 0, MSG_NOSIGNAL}, false, "allow", nullptr},
    {"sendmsg", {5, 0, MSG_FASTOPEN}, false, "EPERM", nullptr},
    {"sendmsg", {5, 0, (std::uint64_t{1} << 32) | MSG_FASTOPEN}, false, "EPERM", nullptr},
    // No second descriptor, no write at an offset: what writing would need,
    // were it ever limited by descriptor again.
    {"dup", {2}, false, "ENOSYS", nullptr},
    {"dup2", {2, 5}, false, "ENOSYS", nullptr},
    {"dup3", {2, 5, 0}, false, "ENOSYS", nullptr},
    {"fcntl", {2, F_DUPFD, 5}, false, "ENOSYS", nullptr},
    {"fcntl", {2, F_DUPFD_CLOEXEC, 5}, false, "ENOSYS", nullptr},
    {"pwrite64", {3}, false, "ENOSYS", nullptr},
    // The run's deadline stays.
    {"timer_settime", {0}, false, "ENOSYS", nullptr},
    {"timer_delete", {0}, false, "ENOSYS", nullptr},
    {"setitimer", {0}, false, "ENOSYS", nullptr},
    {"alarm", {0}, false, "ENOSYS", nullptr},
    // No executable memory.
    {"mmap", {0, 4096, PROT_READ | PROT_WRITE}, false, "allow", nullptr},
    {"mmap", {0, 4096, PROT_READ | PROT_EXEC}, false, "EPERM", nullptr},
    {"mprotect", {0, 4096, PROT_EXEC}, false, "EPERM", nullptr},
    // No new socket, peer or listener; the one socket option a run sets.
    {"socket", {AF_INET, SOCK_STREAM}, false, "EPERM", nullptr},
    {"connect", {3}, false, "EPERM", nullptr},
    {"bind", {3}, false, "EPERM", nullptr},
    {"listen", {3}, false, "EPERM", nullptr},
    {"setsockopt", {3, IPPROTO_TCP, TCP_QUICKACK}, false, "allow", nullptr},
    {"setsockopt",
     {3, (std::uint64_t{1} << 32) | IPPROTO_TCP, TCP_QUICKACK},
     false,
     "allow",
     nullptr},
    {"setsockopt", {3, IPPROTO_TCP, TCP_NODELAY}, false, "ENOSYS", nullptr},
    {"setsockopt", {3, IPPROTO_TCP, TCP_CORK}, false, "ENOSYS", nullptr},
    {"setsockopt", {3, SOL_SOCKET, TCP_QUICKACK}, false, "ENOSYS", nullptr},
    // Its own thread only; no other process.
    {"tgkill", {kOwnPid, 1, 6}, false, "allow", nullptr},
    {"tgkill", {1, 1, 6}, false, "ENOSYS", nullptr},
    {"kill", {1, 9}, false, "ENOSYS", nullptr},
    {"ptrace", {}, false, "EPERM", nullptr},
    {"execve", {}, false, "EPERM", nullptr},
    {"clone", {}, false, "EPERM", nullptr},
    // What only the sanitizers' runtime calls.
    {"pipe2", {}, false, "ENOSYS", "allow"},
    {"pipe", {}, false, "ENOSYS", "allow"},
    {"sigaltstack", {}, false, "ENOSYS", "allow"},
    // Off the list.
    {"reboot", {}, false, "ENOSYS", nullptr},
    {"getppid", {}, false, "ENOSYS", nullptr},
};

// The other architecture whose calls a kernel for `arch` takes.
std::uint32_t otherArch(std::uint32_t arch) {
  if (arch == SCMP_ARCH_X86_64) return SCMP_ARCH_X86;
  if (arch == SCMP_ARCH_AARCH64) return SCMP_ARCH_ARM;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: syscall_filter_check ARCH HEADER\n");
    return 2;
  }
  const std::uint32_t arch = seccomp_arch_resolve_name(argv[1]);
  const std::uint32_t other = otherArch(arch);
  const auto filters = readHeader(argv[2]);
  if (arch == 0 || other == 0 || !filters) {
    (void)std::fprintf(
        stderr, "syscall_filter_check: no architecture %s with another, or no filters in %s\n",
        argv[1], argv[2]);
    return 2;
  }
  // The instructions that run() runs, and no other.
  for (const Program* program : {&filters->plain, &filters->withSanitizers}) {
    for (const sock_filter& op : *program) {
      const std::uint16_t code = op.code;
      if (code != (BPF_LD | BPF_W | BPF_ABS) && code != (BPF_LD | BPF_MEM) && code != BPF_ST &&
          code != (BPF_ALU | BPF_AND | BPF_K) && code != (BPF_JMP | BPF_JA) &&
          code != (BPF_JMP | BPF_JEQ | BPF_K) && code != (BPF_JMP | BPF_JGT | BPF_K) &&
          code != (BPF_JMP | BPF_JGE | BPF_K) && code != (BPF_JMP | BPF_JSET | BPF_K) &&
          code != (BPF_RET | BPF_K)) {
        (void)std::fprintf(stderr, "syscall_filter_check: %s has code 0x%04x, not run here\n",
                           argv[2], code);
        return 1;
      }
    }
  }
  int wrong = 0;
  int checked = 0;
  for (const Row& row : kRows) {
    const std::uint32_t through = row.otherEntry ? other : arch;
    const int nr = seccomp_syscall_resolve_name_arch(through, row.call);
    if (nr < 0) continue;  // a call this architecture has not (arm64's open, pipe)
    seccomp_data data{};
    data.nr = nr;
    data.arch = through;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      data.args[i] = row.args[i] == kOwnPid ? filters->ownPid : row.args[i];
    }
    for (const bool sanitizers : {false, true}) {
      const auto answer = run(sanitizers ? filters->withSanitizers : filters->plain, data);
      const std::string expected =
          sanitizers && row.withSanitizers != nullptr ? row.withSanitizers : row.expected;
      const std::string got = answer ? nameOf(*answer) : "no answer";
      ++checked;
      if (got != expected) {
        ++wrong;
        std::printf("%s filter, %s%s(0x%" PRIx64 ", 0x%" PRIx64 ", 0x%" PRIx64 "): %s, not %s\n",
                    sanitizers ? "sanitizers'" : "plain", row.otherEntry ? "other entry: " : "",
                    row.call, std::uint64_t{data.args[0]}, std::uint64_t{data.args[1]},
                    std::uint64_t{data.args[2]}, got.c_str(), expected.c_str());
      }
    }
  }
  std::printf("%s: %d answers checked, %d wrong\n", argv[1], checked, wrong);
  return wrong == 0 ? 0 : 1;
}
