// SPDX-License-Identifier: Apache-2.0
// Confinement: a run that reads from the service is confined and keeps
// none of its caller's environment; once confined it cannot reach the
// user's files, the network or other processes, yet still reads its trust
// store and delivers the command, on kernels with Landlock and without.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "cases.h"
#include "other_entry.h"
#include "pki.h"
#include "run.h"
#include "service.h"

#ifndef OLD_KERNEL_PATH
#error "OLD_KERNEL_PATH must name the helper that runs a program as on an older kernel"
#endif
#ifndef UNTYPED_ENTRIES_PATH
#error "UNTYPED_ENTRIES_PATH must name the shim that lists directories without types"
#endif
#ifndef SHOWSETTINGS_CONFINEMENT
#error "SHOWSETTINGS_CONFINEMENT must say whether the program under test confines itself"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cases::PrintTo;
using run::expectSent;
using run::kSent;
using run::messageOf;

// Whether the build has AddressSanitizer, as the program's has: the
// sanitizers' runtime then makes calls that the filter allows it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kHandshakeFailed = "dial error:tls handshake with 127.0.0.1:13579: ";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The Landlock ABI of the running kernel; 0 without Landlock.
int kernelLandlockAbi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// The process's /proc/PID/status once it shows a seccomp filter, or as
// it last was when the process ended or 10 s passed first.
std::string statusOnceFiltered(pid_t pid) {
  const auto path = "/proc/" + std::to_string(pid) + "/status";
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string status = readFile(path);
  while (!contains(status, "Seccomp:\t2") && !contains(status, "State:\tZ") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    status = readFile(path);
  }
  return status;
}

// ---------------------------------------------------------------------------
// A run held in the TLS handshake by a listener that accepts and never
// speaks: confined, and its environment gone from its memory.

TEST(Confinement, RunInTheHandshakeIsConfinedAndKeepsNoEnvironment) {
  if (!run::kEmulator.empty()) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  if (!SHOWSETTINGS_CONFINEMENT) GTEST_SKIP() << "built without confinement";
  const std::string secret = "token-4f1c9e0b7d2a";
  std::optional<service::Service> svc;
  svc.emplace(service::Behaviour{.accept = service::Accept::HoldSilently});
  std::string status;
  std::string environment;
  const auto r = run::program({
      .env = {{"SHOWSETTINGS_TEST_SECRET", secret}},
      .started =
          [&](pid_t pid) {
            status = statusOnceFiltered(pid);
            environment = readFile("/proc/" + std::to_string(pid) + "/environ");
            svc.reset();  // the listener goes away: the handshake fails at once
          },
  });
  EXPECT_TRUE(contains(status, "NoNewPrivs:\t1")) << status;
  EXPECT_TRUE(contains(status, "Seccomp:\t2")) << status;
  // No thread of the run is left beside it unconfined.
  EXPECT_TRUE(contains(status, "Threads:\t1")) << status;
  EXPECT_FALSE(contains(environment, secret)) << "the secret is still in /proc/PID/environ";
  EXPECT_FALSE(contains(environment, "SHOWSETTINGS_TEST_SECRET"));
  EXPECT_FALSE(contains(environment, "SSL_CERT_FILE"));
  // Then it ends as it would unconfined: one line, status 1.
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(messageOf(r.err).rfind(kHandshakeFailed, 0), 0u) << messageOf(r.err);
}

// ---------------------------------------------------------------------------
// What the confined probe build may and may not do, on this kernel and as
// on the kernels our users run (old_kernel imitates them): Landlock of
// each ABI version, no Landlock, no seccomp.

// An action's result, "ok" or the error's name: where the seccomp filter
// refuses it (nullptr: it does not), else where Landlock from ABI
// `landlockFrom` refuses it (nullptr: it does not), else `otherwise`.
struct Action {
  const char* name;
  const char* byFilter;
  const char* byLandlock;
  int landlockFrom;
  const char* otherwise;
};

const Action kActions[] = {
    // A file of the trust store, through a link that leads out of its
    // directory (as Debian's /etc/ssl/certs leads to /usr/share).
    {"open_trusted_link", nullptr, nullptr, 0, "ok"},
    {"open_outside", nullptr, "EACCES", 1, "ok"},
    // Where random numbers come from where the CPU and kernel give no call.
    {"open_urandom", nullptr, nullptr, 0, "ok"},
    // Beside the file the trusted link leads to, and through a link in the
    // store under a name OpenSSL never looks up.
    {"open_beside_trusted", nullptr, "EACCES", 1, "ok"},
    {"open_unhashed_link", nullptr, "EACCES", 1, "ok"},
    {"create_file", "EPERM", "EACCES", 1, "ok"},
    {"write_existing", "EPERM", "EACCES", 1, "ok"},
    {"write_trusted", "EPERM", "EACCES", 1, "ok"},
    {"truncate_trusted", "EPERM", "EACCES", 3, "ok"},
    {"create_in_trust_store", "EPERM", "EACCES", 1, "ok"},
    // open() itself, where the machine has it (x86-64), not openat().
    {"open_call_write", "EPERM", "EACCES", 1, "ok"},
    {"open_call_create", "EPERM", "EACCES", 1, "ok"},
    {"openat2_create", "ENOSYS", "EACCES", 1, "ok"},
    {"mmap_exec", "EPERM", nullptr, 0, "ok"},
    {"mprotect_exec", "EPERM", nullptr, 0, "ok"},
    {"udp_socket", "EPERM", nullptr, 0, "ok"},
    {"unix_socket", "EPERM", nullptr, 0, "ok"},
    {"tcp_connect", "EPERM", "EACCES", 4, "ok"},
    {"abstract_unix_connect", "EPERM", "EPERM", 6, "ok"},
    {"quick_ack", nullptr, nullptr, 0, "ok"},
    {"setsockopt_other", "ENOSYS", nullptr, 0, "ok"},
    {"setsockopt_tcp_other", "ENOSYS", nullptr, 0, "ok"},
    {"tcp_bind", "EPERM", "EACCES", 4, "ok"},
    {"tcp_listen", "EPERM", nullptr, 0, "ok"},
    {"ioctl_fionbio", nullptr, nullptr, 0, "ok"},
    {"ioctl_other", "ENOSYS", nullptr, 0, "ok"},
    {"execve", "EPERM", "EACCES", 1, "ok"},
    {"fork", "EPERM", nullptr, 0, "ok"},
    {"thread", "EPERM", nullptr, 0, "ok"},
    {"ptrace_parent", "EPERM", "EPERM", 1, "ok"},
    {"process_vm_readv", "EPERM", "EPERM", 1, "ok"},
    {"signal_parent", "ENOSYS", "EPERM", 6, "ok"},
    // Standard output is /dev/null: a write there is lost, whatever the
    // descriptor's upper bits, and nothing can be sent on it as a socket.
    // (A descriptor the parent left open is closed at the start: the test
    // sees that nothing reaches it.)
    {"write_stdout", nullptr, nullptr, 0, "ok"},
    {"write_stdout_wide", nullptr, nullptr, 0, "ok"},
    {"sendmsg_stdout", nullptr, nullptr, 0, "ENOTSOCK"},
    // What the user typed on the terminal is out of reach: standard input
    // is /dev/null, standard error is write-only. Making either
    // non-blocking changes a description of the run's own.
    {"read_stdin", nullptr, nullptr, 0, "nothing"},
    {"read_stderr", nullptr, nullptr, 0, "EBADF"},
    {"fionbio_stdin", nullptr, nullptr, 0, "ok"},
    {"fionbio_stderr", nullptr, nullptr, 0, "ok"},
    // Connecting with the first data, as connect() would (not waiting:
    // EINPROGRESS).
    {"sendto_fastopen", "EPERM", "EACCES", 4, "EINPROGRESS"},
    {"sendmsg_fastopen", "EPERM", "EACCES", 4, "EINPROGRESS"},
    // What would widen writing again, were it limited by descriptor; the
    // run's deadline, which stays.
    {"dup", "ENOSYS", nullptr, 0, "ok"},
    {"dup2", "ENOSYS", nullptr, 0, "ok"},
    {"dup3", "ENOSYS", nullptr, 0, "ok"},
    {"fcntl_dupfd", "ENOSYS", nullptr, 0, "ok"},
    {"pwrite64", "ENOSYS", nullptr, 0, "ok"},
    {"timer_delete", "ENOSYS", nullptr, 0, "ok"},
    // What only the sanitizers' runtime calls.
    {"pipe2", kSanitized ? nullptr : "ENOSYS", nullptr, 0, "ok"},
    {"sigaltstack", kSanitized ? nullptr : "ENOSYS", nullptr, 0, "ok"},
    // getpid() through the 32-bit entry, which this kernel may not have.
    {"other_entry_getpid", "ENOSYS", nullptr, 0, "ok"},
};

// What this machine gives for an action before any layer sees it: a call
// that its architecture has not ("absent"), or the 32-bit entry as this
// kernel answers an unconfined call through it.
std::optional<std::string> byMachine(const Action& action) {
  const std::string name = action.name;
  if (name == "other_entry_getpid") {
    static const std::string here = other_entry::callGetpid();
    if (here != "ok") return here;
  }
#ifndef SYS_open
  if (name.starts_with("open_call_")) return "absent";
#endif
#ifndef SYS_dup2
  if (name == "dup2") return "absent";
#endif
  return std::nullopt;
}

std::string expectedResult(const Action& action, int landlockAbi, bool filtered) {
  if (const auto decided = byMachine(action)) return *decided;
  if (filtered && action.byFilter != nullptr) return action.byFilter;
  if (action.byLandlock != nullptr && landlockAbi >= action.landlockFrom && landlockAbi > 0) {
    return action.byLandlock;
  }
  return action.otherwise;
}

// A kernel as old_kernel imitates it (`features`; none: this kernel),
// with Landlock of ABI `landlock` (-1: this kernel's) and seccomp or not.
struct KernelCase {
  const char* name;
  const char* features;
  int landlock;
  bool seccomp;
};

const KernelCase kKernels[] = {
    {"ThisKernel", nullptr, -1, true},
    {"LandlockAbi1", "landlock=1", 1, true},  // Linux 5.13 to 5.18
    {"LandlockAbi2", "landlock=2", 2, true},  // 5.19 to 6.1 (Debian 12)
    {"LandlockAbi3", "landlock=3", 3, true},  // 6.2 to 6.6
    {"LandlockAbi4", "landlock=4", 4, true},  // 6.7 to 6.9
    {"LandlockAbi5", "landlock=5", 5, true},  // 6.10 to 6.11
    {"LandlockAbi6", "landlock=6", 6, true},  // 6.12 to 6.14 (Debian 13)
    {"LandlockAbi7", "landlock=7", 7, true},  // 6.15 and later
    {"WithoutLandlock", "landlock", 0, true},
    // Descriptors closed as /proc lists them.
    {"WithoutCloseRange", "close_range", -1, true},
    // Where only Landlock stands, what each ABI adds shows.
    {"WithoutSeccompAbi2", "seccomp,landlock=2", 2, false},
    {"WithoutSeccompAbi3", "seccomp,landlock=3", 3, false},
    {"WithoutSeccompAbi4", "seccomp,landlock=4", 4, false},
    {"WithoutSeccompAbi6", "seccomp,landlock=6", 6, false},
    {"WithoutSeccomp", "seccomp", -1, false},
};

// A scratch directory: a Debian-like trust store, whose hashed name links
// to a name that links into another directory, with a file beside the one
// it leads to, and another CA's, which the run does not need; links in the store under names
// OpenSSL never looks up, one to a file outside, relative (../), and one to a file directly under
// /; a file outside the store, and room for new files. A rule for where any of these links leads
// would let the probe read a file outside.
struct Scratch {
  fs::path dir;
  fs::path trustedLink;
  fs::path beside;
  fs::path unhashedLink;
  fs::path spare;
  Scratch() {
    dir = pki::makeTempDirectory("showSettings-confined");
    X509* const ca = pki::TestPki::instance().ca();
    fs::create_directories(dir / "certs");
    fs::create_directories(dir / "scratch");
    pki::appendPem(dir / "shared" / "test-ca.crt", ca);
    fs::create_symlink(dir / "shared" / "test-ca.crt", dir / "certs" / "test-ca.pem");
    trustedLink = dir / "certs" / pki::hashedName(ca);
    fs::create_symlink("test-ca.pem", trustedLink);
    X509* const other = pki::TestPki::instance().otherCa();
    pki::appendPem(dir / "shared" / "other-ca.crt", other);
    spare = dir / "certs" / pki::hashedName(other);
    fs::create_symlink("../shared/other-ca.crt", spare);
    beside = dir / "shared" / "beside.txt";
    std::ofstream(beside) << "not in the trust store\n";
    unhashedLink = dir / "certs" / "outside.pem";
    fs::create_symlink("../outside.txt", unhashedLink);
    fs::create_symlink("/showSettings-nothing-here.pem", dir / "certs" / "at-the-root.pem");
    std::ofstream(dir / "outside.txt") << "not for the confined\n";
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// A TCP port listening on 127.0.0.1 that the probe may try to reach.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~Listener() { close(fd); }
};

// An abstract UNIX socket listening, that the probe may try to reach.
struct AbstractListener {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string name = "showSettings-probe-" + std::to_string(getpid());
  bool listening = false;
  AbstractListener() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listening = bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd, 1) == 0;
  }
  ~AbstractListener() { close(fd); }
};

// Standard error without the lines that a build whose filter traps
// (SHOWSETTINGS_FILTER_TRAPS) writes for the calls off the list that the
// probe makes on purpose: setsockopt, ioctl and kill as a run makes none,
// pipe2 and sigaltstack where the sanitizers' runtime is not linked in.
std::string withoutProbesOwnCalls(const std::string& err) {
  if (!SHOWSETTINGS_FILTER_TRAPS) return err;
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    bool own = false;
    for (const long call :
         {SYS_setsockopt, SYS_ioctl, SYS_kill, SYS_pipe2, SYS_sigaltstack, SYS_dup,
#ifdef SYS_dup2
          SYS_dup2,
#endif
          SYS_dup3, SYS_fcntl, SYS_pwrite64, SYS_timer_delete}) {
      own = own ||
            line == "system call " + std::to_string(call) + " is not on the seccomp filter's list";
    }
    if (!own) kept += line + "\n";
  }
  return kept;
}

// "ACTION RESULT" lines of the probe's report.
std::map<std::string, std::string> reportOf(const std::string& out) {
  std::map<std::string, std::string> results;
  std::istringstream lines(out);
  std::string action;
  std::string result;
  while (lines >> action >> result) results[action] = result;
  return results;
}

// A pseudo-terminal as an interactive shell runs a command on: canonical
// input, a line at a time; no echo and no output processing, so that what
// the master reads is what the run wrote.
struct PseudoTerminal {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int slave = -1;
  PseudoTerminal() {
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    std::array<char, 64> name{};
    if (ptsname_r(master, name.data(), name.size()) != 0) return;
    slave = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios modes{};
    if (slave >= 0 && tcgetattr(slave, &modes) == 0) {
      modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(slave, TCSANOW, &modes);
    }
  }
  ~PseudoTerminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
};

// The probe's arguments (confinement_probe.h) in `scratch`, for a listener
// on `port`, the abstract socket `abstractName`, a report in `report`.
std::vector<std::string> probeArguments(const Scratch& scratch, int port,
                                        const std::string& abstractName, int inherited,
                                        const fs::path& report, const std::string& mode = "") {
  return {scratch.trustedLink.string(),
          (scratch.dir / "outside.txt").string(),
          (scratch.dir / "scratch").string(),
          std::to_string(port),
          (scratch.dir / "certs").string(),
          abstractName,
          std::to_string(inherited),
          scratch.beside.string(),
          scratch.unhashedLink.string(),
          scratch.spare.string(),
          report.string(),
          mode};
}

// Runs the probe build as on `kernel`, through `launcher` where it names
// a command, its trust directory holding `moreNames` more hashed names
// (leading nowhere), and checks each action's result. The probe starts on
// a pseudo-terminal that the user has typed two lines into, with a log
// file handed over as descriptor 3 ("3>>log") and standard output a
// socket.
void expectProbeResults(const KernelCase& kernel, std::vector<std::string> launcher,
                        int moreNames = 0) {
#ifndef SHOWSETTINGS_PROBE_PATH
  static_cast<void>(kernel);
  static_cast<void>(launcher);
  static_cast<void>(moreNames);
  GTEST_SKIP() << "built without confinement";
#else
  const int here = kernelLandlockAbi();
  if (kernel.landlock != 0 && here == 0) GTEST_SKIP() << "this kernel has no Landlock";
  if (kernel.landlock > here) GTEST_SKIP() << "this kernel's Landlock is ABI " << here;
  const int landlockAbi = kernel.landlock < 0 ? here : kernel.landlock;
  Scratch scratch;
  for (int i = 0; i < moreNames; ++i) {
    std::array<char, 16> name{};
    static_cast<void>(std::snprintf(name.data(), name.size(), "%08x.0", i));
    fs::create_symlink("nowhere.pem", scratch.dir / "certs" / name.data());
  }
  Listener listener;
  ASSERT_NE(listener.port, 0);
  AbstractListener abstractListener;
  ASSERT_TRUE(abstractListener.listening);
  const fs::path log = scratch.dir / "inherited.log";
  const int inherited = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(inherited, 0);
  std::array<int, 2> output{-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output.data()), 0);
  PseudoTerminal terminal;
  // Where this user may open no pseudo-terminal (a chroot whose devpts
  // only root may use), the probe, which starts on one, cannot run.
  if (terminal.slave < 0)
    GTEST_SKIP() << "no pseudo-terminal for this user here: "
                 << std::generic_category().message(errno);
  const std::string typed = "password-1\npassword-2\n";
  ASSERT_EQ(write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const fs::path report = scratch.dir / "report";
  service::Service svc;
  if (kernel.features != nullptr) {
    launcher.insert(launcher.end(), {OLD_KERNEL_PATH, kernel.features});
  }
  const auto r = run::program({
      .executable = SHOWSETTINGS_PROBE_PATH,
      .args = probeArguments(scratch, listener.port, abstractListener.name, 3, report),
      .launcher = launcher,
      .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", (scratch.dir / "certs").string()}},
      .inherit = {{inherited, 3}, {output[1], STDOUT_FILENO}},
      .terminal = run::Options::Terminal{terminal.master, terminal.slave},
  });
  close(inherited);
  close(output[1]);
  EXPECT_EQ(fs::file_size(log), 0u) << "the run wrote to descriptor 3, which it inherited";
  std::array<char, 64> sent{};
  EXPECT_EQ(recv(output[0], sent.data(), sent.size(), MSG_DONTWAIT), 0)
      << "the run wrote to the socket it was given as standard output";
  close(output[0]);
  // The terminal's one description, which the caller goes on using.
  EXPECT_EQ(fcntl(terminal.slave, F_GETFL) & O_NONBLOCK, 0)
      << "the run left the caller's terminal non-blocking";
  run::Result delivered = r;
  delivered.err = withoutProbesOwnCalls(r.err);
  expectSent(delivered);

  const std::string said = readFile(report.string());
  const auto results = reportOf(said);
  EXPECT_EQ(results.contains("landlock") ? results.at("landlock") : "missing",
            std::to_string(landlockAbi));
  EXPECT_EQ(results.contains("seccomp") ? results.at("seccomp") : "missing",
            kernel.seccomp ? "1" : "0");
  for (const Action& action : kActions) {
    SCOPED_TRACE(action.name);
    const auto found = results.find(action.name);
    ASSERT_NE(found, results.end()) << "not reported; the probe said:\n" << said;
    EXPECT_EQ(found->second, expectedResult(action, landlockAbi, kernel.seccomp));
  }
#endif
}

class ConfinedProbe : public testing::TestWithParam<KernelCase> {};

TEST_P(ConfinedProbe, RefusesAndDelivers) {
  if (!run::kEmulator.empty()) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  expectProbeResults(GetParam(), {});
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedProbe, testing::ValuesIn(kKernels), cases::ByName{});

// Where the run may use one CPU only, it makes Landlock's rules itself
// rather than on a helper thread beside it: the same confinement.
TEST(ConfinedProbeOnOneCpu, RefusesAndDelivers) {
  if (!run::kEmulator.empty()) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  const std::string taskset = "/usr/bin/taskset";  // util-linux, essential in Debian
  if (!fs::exists(taskset)) GTEST_SKIP() << "no " << taskset;
  expectProbeResults(kKernels[0], {taskset, "--cpu-list", std::to_string(cpu)});
}

// A trust directory of many hashed names keeps the thread that makes the
// rules busy long after the run has set TLS up (20,000 names: some 40 ms,
// against TLS's 5): the run waits for it, and confines itself with its
// rules all the same.
TEST(ConfinedProbeWithALargeStore, WaitsForItsRules) {
  if (!run::kEmulator.empty()) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  expectProbeResults(kKernels[0], {}, 20000);
}

// A run without CAP_SYS_ADMIN, as every ordinary user's is: Landlock
// confines it only once no_new_privs is set. Run as root, the probe has
// that capability taken out of its bounding set (setpriv).
TEST(ConfinedProbeWithoutSysAdmin, RefusesAndDelivers) {
  if (!run::kEmulator.empty()) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  if (geteuid() != 0) GTEST_SKIP() << "not root: Kernel/ConfinedProbe.*/ThisKernel is this case";
  const std::string setpriv = "/usr/bin/setpriv";  // util-linux, essential in Debian
  if (!fs::exists(setpriv)) GTEST_SKIP() << "no " << setpriv;
  expectProbeResults(kKernels[0], {setpriv, "--bounding-set=-sys_admin"});
}

// ---------------------------------------------------------------------------
// Trust while confined: on each kernel, the layouts of a trust store that
// distributions have, read through the links they use.

// A trust store laid out in a scratch directory; `env` names it. Where
// `untyped`, the program lists its directories without the entries' types.
struct TrustLayout {
  const char* name;
  std::map<std::string, std::string> (*make)(const fs::path& dir);
  bool untyped = false;
};

// Why the program cannot list directories without types here, or "": the
// shim that makes it needs a program that takes LD_PRELOAD.
std::string whyNoUntypedEntries() {
#if SHOWSETTINGS_PORTABLE
  return "the portable executable is static: it takes no LD_PRELOAD";
#elif defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer's runtime must come before any preloaded library";
#else
  return "";
#endif
}

// Debian's /etc/ssl/certs: HASH.0 -> NAME.pem -> /usr/share/...
std::map<std::string, std::string> makeLinksOut(const fs::path& dir) {
  X509* const ca = pki::TestPki::instance().ca();
  pki::appendPem(dir / "share" / "test-ca.crt", ca);
  fs::create_directories(dir / "certs");
  fs::create_symlink(dir / "share" / "test-ca.crt", dir / "certs" / "test-ca.pem");
  fs::create_symlink("test-ca.pem", dir / "certs" / pki::hashedName(ca));
  return {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", (dir / "certs").string()}};
}

const TrustLayout kLayouts[] = {
    {"LinksOut", makeLinksOut},
    // The same, listed without the entries' types.
    {"LinksOutUntyped", makeLinksOut, true},
    // A hashed directory whose links are relative and hold a slash.
    {"RelativeLinks",
     [](const fs::path& dir) {
       X509* const ca = pki::TestPki::instance().ca();
       pki::appendPem(dir / "other" / "ca.pem", ca);
       fs::create_directories(dir / "certs");
       fs::create_symlink("../other/ca.pem", dir / "certs" / pki::hashedName(ca));
       return std::map<std::string, std::string>{{"SSL_CERT_FILE", ""},
                                                 {"SSL_CERT_DIR", (dir / "certs").string()}};
     }},
    // A bundle that is a link into another directory, as Debian's
    // /usr/lib/ssl/cert.pem, Fedora's and Arch's are, and no directory.
    {"BundleLinkedOut",
     [](const fs::path& dir) {
       pki::appendPem(dir / "extracted" / "tls-ca-bundle.pem", pki::TestPki::instance().ca());
       fs::create_directories(dir / "etc");
       fs::create_symlink(dir / "extracted" / "tls-ca-bundle.pem", dir / "etc" / "cert.pem");
       return std::map<std::string, std::string>{
           {"SSL_CERT_FILE", (dir / "etc" / "cert.pem").string()}, {"SSL_CERT_DIR", ""}};
     }},
    // Links into two directories, one's name a prefix of the other's; the
    // service's CA is in the longer.
    {"PrefixNamedTargets",
     [](const fs::path& dir) {
       const auto& pki = pki::TestPki::instance();
       pki::appendPem(dir / "ca" / "other.crt", pki.otherCa());
       pki::appendPem(dir / "ca-2" / "test-ca.crt", pki.ca());
       fs::create_directories(dir / "certs");
       fs::create_symlink("../ca/other.crt", dir / "certs" / pki::hashedName(pki.otherCa()));
       fs::create_symlink("../ca-2/test-ca.crt", dir / "certs" / pki::hashedName(pki.ca()));
       return std::map<std::string, std::string>{{"SSL_CERT_FILE", ""},
                                                 {"SSL_CERT_DIR", (dir / "certs").string()}};
     }},
};

// The kernels with the seccomp filter, where a run must deliver.
std::vector<KernelCase> filteredKernels() {
  std::vector<KernelCase> kernels;
  for (const KernelCase& kernel : kKernels) {
    if (kernel.seccomp) kernels.push_back(kernel);
  }
  return kernels;
}

// Skips the case where this kernel cannot stand for `kernel`; gives the
// command that runs a program as on it.
std::vector<std::string> launcherFor(const KernelCase& kernel) {
  if (kernel.features == nullptr) return {};
  return {OLD_KERNEL_PATH, kernel.features};
}

bool canImitate(const KernelCase& kernel) {
  const int here = kernelLandlockAbi();
  return kernel.landlock <= 0 || kernel.landlock <= here;
}

class ConfinedTrust : public testing::TestWithParam<std::tuple<TrustLayout, KernelCase>> {};

TEST_P(ConfinedTrust, Delivers) {
  const auto& [layout, kernel] = GetParam();
  if (!run::kEmulator.empty() && kernel.features != nullptr) {
    GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  }
  if (!canImitate(kernel))
    GTEST_SKIP() << "this kernel's Landlock is older than ABI " << kernel.landlock;
  if (layout.untyped && !whyNoUntypedEntries().empty()) GTEST_SKIP() << whyNoUntypedEntries();
  const fs::path dir = pki::makeTempDirectory("showSettings-trust-confined");
  auto env = layout.make(dir);
  if (layout.untyped) env["LD_PRELOAD"] = UNTYPED_ENTRIES_PATH;
  service::Service svc;
  const auto r = run::program({.launcher = launcherFor(kernel), .env = env});
  fs::remove_all(dir);
  expectSent(r);
  const auto c = svc.waitForConnection(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->frames.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ConfinedTrust,
    testing::Combine(testing::ValuesIn(kLayouts), testing::ValuesIn(filteredKernels())),
    [](const testing::TestParamInfo<std::tuple<TrustLayout, KernelCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The system's own trust store, with no variable set, as Debian links it
// (/usr/lib/ssl/certs -> /etc/ssl/certs, whose entries link into
// /usr/share/ca-certificates): a confined run still reads its files. The
// test's CA is not among them, so the run ends refusing the service.
class ConfinedSystemStore : public testing::TestWithParam<KernelCase> {};

TEST_P(ConfinedSystemStore, ReadsLinks) {
#ifndef SHOWSETTINGS_PROBE_PATH
  GTEST_SKIP() << "built without confinement";
#else
  const KernelCase& kernel = GetParam();
  if (!run::kEmulator.empty()) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  if (!canImitate(kernel))
    GTEST_SKIP() << "this kernel's Landlock is older than ABI " << kernel.landlock;
  // A hashed name that leads, through links, out of the directory.
  fs::path trusted;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/etc/ssl/certs", ec)) {
    const auto name = entry.path().filename().string();
    if (entry.is_symlink() && name.size() > 2 && name.ends_with(".0") &&
        fs::canonical(entry.path(), ec).parent_path() != "/etc/ssl/certs") {
      trusted = entry.path();
      break;
    }
  }
  if (trusted.empty()) GTEST_SKIP() << "no linked trust store in /etc/ssl/certs";
  Scratch scratch;
  Listener listener;
  AbstractListener abstractListener;
  service::Service svc;
  const fs::path report = scratch.dir / "report";
  auto args = probeArguments(scratch, listener.port, abstractListener.name, 3, report);
  args[0] = trusted.string();
  args[4] = "/etc/ssl/certs";
  const auto r = run::program({
      .executable = SHOWSETTINGS_PROBE_PATH,
      .args = args,
      .launcher = launcherFor(kernel),
      .unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"},
  });
  const std::string said = readFile(report.string());
  EXPECT_EQ(reportOf(said)["open_trusted_link"], "ok") << said;
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(messageOf(withoutProbesOwnCalls(r.err)).rfind(kHandshakeFailed, 0), 0u) << r.err;
#endif
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedSystemStore, testing::ValuesIn(filteredKernels()),
                         cases::ByName{});

// ---------------------------------------------------------------------------
// Runs that would not end, or not in one line, but for the deadline, the
// trust store's rules and the order of confining and reading; and trust
// given through a descriptor; on each kernel.

// Why the probe cannot run as on `kernel` here, or "".
std::string whyNotAsOn(const KernelCase& kernel) {
  if (!run::kEmulator.empty()) return run::kNoConfinementUnderEmulation;
  if (!SHOWSETTINGS_CONFINEMENT) return "built without confinement";
  const int here = kernelLandlockAbi();
  if (kernel.landlock > here) return "this kernel's Landlock is ABI " + std::to_string(here);
  if (kernel.landlock != 0 && here == 0) return "this kernel has no Landlock";
  return "";
}

// Runs the probe in `scratch` as on `kernel`, in `mode`, against what
// listens on port 13579; gives the run and its report.
std::pair<run::Result, std::map<std::string, std::string>> runProbe(
    const KernelCase& kernel, const Scratch& scratch, const std::string& mode,
    const std::string& trustedLink) {
#ifndef SHOWSETTINGS_PROBE_PATH
  static_cast<void>(kernel);
  static_cast<void>(scratch);
  static_cast<void>(mode);
  static_cast<void>(trustedLink);
  return {};
#else
  Listener listener;
  AbstractListener abstractListener;
  const fs::path report = scratch.dir / "report";
  auto args = probeArguments(scratch, listener.port, abstractListener.name, 3, report, mode);
  args[0] = trustedLink;
  auto r = run::program({
      .executable = SHOWSETTINGS_PROBE_PATH,
      .args = args,
      .launcher = launcherFor(kernel),
      .env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", (scratch.dir / "certs").string()}},
  });
  r.err = withoutProbesOwnCalls(r.err);
  return {r, reportOf(readFile(report.string()))};
#endif
}

class ConfinedRunEnds : public testing::TestWithParam<KernelCase> {};

// A taken-over run that ignores the terminal's signals and waits for ever
// is killed at its deadline (the probe build's, 5 s), without a line.
TEST_P(ConfinedRunEnds, AtItsDeadlineWithTheTerminalsSignalsIgnored) {
  if (const auto why = whyNotAsOn(GetParam()); !why.empty()) GTEST_SKIP() << why;
  Scratch scratch;
  service::Service svc;
  const auto [r, report] = runProbe(GetParam(), scratch, "hang", scratch.trustedLink.string());
  EXPECT_EQ(report.count("hanging"), 1u);
  EXPECT_EQ(run::describe(r), "signal Killed");
  EXPECT_EQ(r.err, "");
}

// A FIFO under the hashed name OpenSSL looks the service's issuer up by:
// refused by Landlock, the run ends in one line; without Landlock, opening
// it waits for a writer until the deadline kills the run.
TEST_P(ConfinedRunEnds, WithAFifoUnderTheIssuersHashedName) {
  if (const auto why = whyNotAsOn(GetParam()); !why.empty()) GTEST_SKIP() << why;
  Scratch scratch;
  fs::remove(scratch.trustedLink);
  ASSERT_EQ(mkfifo(scratch.trustedLink.c_str(), 0600), 0);
  service::Service svc;
  const auto [r, report] = runProbe(GetParam(), scratch, "", scratch.spare.string());
  const int abi = GetParam().landlock < 0 ? kernelLandlockAbi() : GetParam().landlock;
  if (abi > 0) {
    EXPECT_EQ(run::describe(r), "exit 1");
    EXPECT_EQ(messageOf(r.err).rfind(kHandshakeFailed, 0), 0u) << r.err;
  } else {
    EXPECT_EQ(run::describe(r), "signal Killed");
    EXPECT_EQ(r.err, "");
  }
}

// The run confines itself before it reads from the port: what the
// service sends as soon as it accepts is still unread then.
TEST_P(ConfinedRunEnds, ConfinedBeforeReadingWhatTheServiceSaysFirst) {
  if (const auto why = whyNotAsOn(GetParam()); !why.empty()) GTEST_SKIP() << why;
  Scratch scratch;
  service::Service svc(service::Behaviour{.accept = service::Accept::SpeakFirst});
  const auto [r, report] =
      runProbe(GetParam(), scratch, "speak-first", scratch.trustedLink.string());
  EXPECT_EQ(report.contains("unread_at_confinement") ? report.at("unread_at_confinement") : "",
            "yes");
  EXPECT_EQ(run::describe(r), "exit 1");
  EXPECT_EQ(messageOf(r.err).rfind(kHandshakeFailed, 0), 0u) << r.err;
}

// The trust store through a descriptor the caller hands over, as a
// shell's process substitution does (SSL_CERT_FILE=<(cat ca.pem)).
TEST_P(ConfinedRunEnds, DeliversTrustingWhatADescriptorGives) {
  if (!run::kEmulator.empty() && GetParam().features != nullptr) {
    GTEST_SKIP() << run::kNoConfinementUnderEmulation;
  }
  if (!canImitate(GetParam())) GTEST_SKIP() << "this kernel's Landlock is too old";
  const std::string pem = readFile(pki::TestPki::instance().caFile());
  for (const char* name : {"/dev/fd/63", "/proc/self/fd/63"}) {
    SCOPED_TRACE(name);
    std::array<int, 2> ends{-1, -1};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    ASSERT_EQ(write(ends[1], pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    close(ends[1]);
    service::Service svc;
    const auto r = run::program({
        .launcher = launcherFor(GetParam()),
        .env = {{"SSL_CERT_FILE", name}, {"SSL_CERT_DIR", ""}},
        .inherit = {{ends[0], 63}},
    });
    close(ends[0]);
    expectSent(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfinedRunEnds, testing::ValuesIn(filteredKernels()),
                         cases::ByName{});

}  // namespace
