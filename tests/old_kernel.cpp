// SPDX-License-Identifier: Apache-2.0
// old_kernel FEATURE[,FEATURE...] PROGRAM [ARG...]: runs PROGRAM as on
// another kernel, by a seccomp filter that PROGRAM inherits:
//   populate    madvise() refuses MADV_POPULATE_READ and MADV_POPULATE_WRITE
//               with EINVAL, as kernels before Linux 5.14 do;
//   landlock    Landlock's calls fail with ENOSYS, as on kernels before
//               Linux 5.13 or built without Landlock;
//   landlock=N  Landlock of ABI version N (1 to this kernel's): the version
//               query answers N, and a ruleset that names an access right
//               or a scope N lacks is refused as such a kernel refuses it
//               (EINVAL for a right or scope of a field N knows, E2BIG for
//               one in a field N's structure does not have yet);
//   seccomp     no seccomp: PR_SET_SECCOMP fails with EINVAL and seccomp()
//               with ENOSYS, as on kernels built without it;
//   no_new_privs  PR_SET_NO_NEW_PRIVS fails with EINVAL, as before
//               Linux 3.5;
//   close_range close_range() fails with ENOSYS, as before Linux 5.9.
//
// landlock=N needs more than a filter can answer (a version, a look at
// the ruleset's attributes in PROGRAM's memory): the filter passes
// landlock_create_ruleset() to this process's child, which answers it as
// the kernel of ABI N would and otherwise lets the kernel go on with it.
// PROGRAM keeps this process's ID, and the child ends when it ends. It
// works on any executable, a static one too.
#include <seccomp.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/landlock.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// A comparison of a call's argument, as libseccomp's SCMP_A0 to SCMP_A5
// make one; those macros write a C compound literal, which C++ has not.
constexpr scmp_arg_cmp argumentIs(unsigned arg, scmp_compare op, std::uint64_t datum) {
  return {arg, op, datum, 0};
}

// The Landlock ABI version imitated; 0 when Landlock is left as it is.
int landlock_abi = 0;

bool refuse_populate(scmp_filter_ctx filter) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(madvise), 1,
                          argumentIs(2, SCMP_CMP_EQ, MADV_POPULATE_READ)) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(madvise), 1,
                          argumentIs(2, SCMP_CMP_EQ, MADV_POPULATE_WRITE)) == 0;
}

bool refuse_landlock(scmp_filter_ctx filter) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) ==
             0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_add_rule), 0) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_restrict_self), 0) == 0;
}

bool refuse_seccomp(scmp_filter_ctx filter) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                          argumentIs(0, SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0) == 0;
}

bool refuse_close_range(scmp_filter_ctx filter) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0) == 0;
}

bool refuse_no_new_privs(scmp_filter_ctx filter) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                          argumentIs(0, SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS)) == 0;
}

// Landlock of ABI landlock_abi: rulesets are answered by the child;
// a rule on a TCP port (ABI 4) and restrict_self's flags (ABI 7) are
// refused as such a kernel refuses them.
bool imitate_landlock(scmp_filter_ctx filter) {
  constexpr unsigned rule_net_port = 2;  // LANDLOCK_RULE_NET_PORT, Linux 6.7
  auto ok = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(landlock_create_ruleset), 0) == 0;
  if (landlock_abi < 4)
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(landlock_add_rule), 1,
                                argumentIs(1, SCMP_CMP_EQ, rule_net_port)) == 0;
  if (landlock_abi < 7)
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(landlock_restrict_self), 1,
                                argumentIs(1, SCMP_CMP_NE, 0)) == 0;
  return ok;
}

// What a kernel of ABI `abi` knows: its filesystem rights, network rights
// and scopes, and the size of its struct landlock_ruleset_attr.
std::uint64_t known_fs(int abi) {
  std::uint64_t known = (1ULL << 13) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) known |= 1ULL << 13;       // refer
  if (abi >= 3) known |= 1ULL << 14;       // truncate
  if (abi >= 5) known |= 1ULL << 15;       // ioctl_dev
  return known;
}

std::uint64_t known_net(int abi) {
  return abi >= 4 ? 3 : 0;  // bind_tcp, connect_tcp
}

std::uint64_t known_scopes(int abi) {
  return abi >= 6 ? 3 : 0;  // abstract_unix_socket, signal
}

std::size_t attr_size(int abi) { return abi >= 6 ? 24 : abi >= 4 ? 16 : 8; }

// The kernel's answer to landlock_create_ruleset(attr, size, flags) on ABI
// landlock_abi, for a caller `pid`: a value (the version), an error, or
// nothing, to let this kernel go on with it.
struct answer {
  long long value = 0;
  int error = 0;
  bool go_on = false;
};

answer create_ruleset(pid_t pid, std::uint64_t attr, std::uint64_t size, std::uint64_t flags) {
  constexpr std::uint64_t version_flag = LANDLOCK_CREATE_RULESET_VERSION;
  if (flags == version_flag)
    return attr == 0 && size == 0 ? answer{.value = landlock_abi} : answer{.error = EINVAL};
  if (flags != 0) return landlock_abi >= 7 ? answer{.go_on = true} : answer{.error = EINVAL};
  // The three fields of the largest structure known; the kernel checks
  // what lies beyond the ones it knows itself.
  std::uint64_t fields[3] = {};
  auto const wanted = size < sizeof fields ? size : sizeof fields;
  iovec local{fields, wanted};
  // An address in the program's memory, not ours.
  iovec remote{reinterpret_cast<void*>(attr), wanted};  // NOLINT(performance-no-int-to-ptr)
  if (size < 8 || process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(wanted))
    return {.go_on = true};
  for (auto i = attr_size(landlock_abi) / 8; i < wanted / 8; ++i)
    if (fields[i] != 0) return {.error = E2BIG};
  if ((fields[0] & ~known_fs(landlock_abi)) != 0 || (fields[1] & ~known_net(landlock_abi)) != 0 ||
      (fields[2] & ~known_scopes(landlock_abi)) != 0)
    return {.error = EINVAL};
  return {.go_on = true};
}

// The child's work: answer PROGRAM's rulesets until PROGRAM (our parent,
// by then) ends.
[[noreturn]] void answer_rulesets(int listener, pid_t program, seccomp_notif* request,
                                  seccomp_notif_resp* response) {
  auto const ended = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  if (ended < 0) {
    (void)std::fprintf(stderr, "old_kernel: pidfd_open: %s\n",
                       std::generic_category().message(errno).c_str());
    std::_Exit(2);
  }
  // PROGRAM's standard output is its own.
  auto const null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) std::_Exit(2);
    if (fds[1].revents != 0) std::_Exit(0);
    if (fds[0].revents == 0) continue;
    std::memset(request, 0, sizeof *request);
    if (seccomp_notify_receive(listener, request) != 0)
      continue;  // PROGRAM was interrupted: the kernel dropped the call
    auto const& args = request->data.args;
    auto const reply = create_ruleset(static_cast<pid_t>(request->pid), args[0], args[1], args[2]);
    std::memset(response, 0, sizeof *response);
    response->id = request->id;
    response->val = reply.value;
    response->error = -reply.error;
    response->flags = reply.go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    seccomp_notify_respond(listener, response);
  }
}

// The filter works: a page of our own cannot be populated.
bool populate_refused() {
  auto const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* const probe =
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  auto const refused =
      probe != MAP_FAILED && madvise(probe, page, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;
  munmap(probe, page);
  return refused;
}

// The filter works: Landlock's version is none, or N.
bool landlock_answers(int expected) {
  auto const abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return expected == 0 ? abi < 0 && errno == ENOSYS : abi == expected;
}

// The filter works: no seccomp filter can be set (without the filter, a
// null program is EFAULT).
bool seccomp_refused() {
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr) != 0 && errno == EINVAL;
}

// The filter works: close_range() is not there (without the filter, an
// empty range is EINVAL).
bool close_range_refused() { return syscall(SYS_close_range, 2U, 1U, 0U) != 0 && errno == ENOSYS; }

// The filter works: no new privileges cannot be asked for.
bool no_new_privs_refused() {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 && errno == EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fprintf(
        stderr,
        "usage: old_kernel populate|landlock|landlock=N|seccomp|no_new_privs|close_range[,...] "
        "PROGRAM [ARG...]\n");
    return 2;
  }
  auto* const filter = seccomp_init(SCMP_ACT_ALLOW);
  bool populate = false;
  bool landlock = false;
  bool seccomp = false;
  bool no_new_privs = false;
  bool close_range = false;
  std::string_view features = argv[1];
  // A call through another architecture's entry (x86-64's 32-bit one)
  // goes on as on any kernel: libseccomp would kill the caller.
  auto ok =
      filter != nullptr && seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW) == 0;
  while (ok && !features.empty()) {
    auto const comma = features.find(',');
    auto const feature = features.substr(0, comma);
    features.remove_prefix(comma == std::string_view::npos ? features.size() : comma + 1);
    if (feature == "populate") {
      populate = true;
      ok = refuse_populate(filter);
    } else if (feature == "landlock") {
      landlock = true;
      ok = refuse_landlock(filter);
    } else if (feature == "seccomp") {
      seccomp = true;
      ok = refuse_seccomp(filter);
    } else if (feature == "no_new_privs") {
      no_new_privs = true;
      ok = refuse_no_new_privs(filter);
    } else if (feature == "close_range") {
      close_range = true;
      ok = refuse_close_range(filter);
    } else if (feature.starts_with("landlock=") && feature.size() == 10 && feature[9] >= '1' &&
               feature[9] <= '7') {
      landlock_abi = feature[9] - '0';
      auto const here =
          syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
      if (here < landlock_abi) {
        (void)std::fprintf(stderr, "old_kernel: this kernel's Landlock is ABI %ld, below %d\n",
                           here < 0 ? 0L : here, landlock_abi);
        return 2;
      }
      ok = imitate_landlock(filter);
    } else {
      (void)std::fprintf(stderr, "old_kernel: unknown feature %.*s\n",
                         static_cast<int>(feature.size()), feature.data());
      return 2;
    }
  }
  // Made before the filter, which may refuse seccomp() (whose sizes
  // libseccomp asks for).
  seccomp_notif* request = nullptr;
  seccomp_notif_resp* response = nullptr;
  ok = ok && (landlock_abi == 0 || seccomp_notify_alloc(&request, &response) == 0);
  if (!ok || seccomp_load(filter) != 0) {
    (void)std::fprintf(stderr, "old_kernel: seccomp: %s\n",
                       std::generic_category().message(errno).c_str());
    return 2;
  }
  if (landlock_abi != 0) {
    auto const program = getpid();
    auto const listener = seccomp_notify_fd(filter);
    auto const child = fork();
    if (child == 0) answer_rulesets(listener, program, request, response);
    if (child < 0) {
      (void)std::fprintf(stderr, "old_kernel: fork: %s\n",
                         std::generic_category().message(errno).c_str());
      return 2;
    }
    close(listener);  // the child's alone
  }
  seccomp_release(filter);
  if ((populate && !populate_refused()) || (landlock && !landlock_answers(0)) ||
      (landlock_abi != 0 && !landlock_answers(landlock_abi)) || (seccomp && !seccomp_refused()) ||
      (no_new_privs && !no_new_privs_refused()) || (close_range && !close_range_refused())) {
    (void)std::fprintf(stderr, "old_kernel: the filter does not refuse what it should\n");
    return 2;
  }
  execv(argv[2], argv + 2);
  (void)std::fprintf(stderr, "old_kernel: %s: %s\n", argv[2],
                     std::generic_category().message(errno).c_str());
  return 2;
}
