// SPDX-License-Identifier: Apache-2.0
#include "run.h"

#include <gtest/gtest.h>

#include "pki.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <linux/landlock.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <system_error>

#ifndef SHOWSETTINGS_PATH
#error "SHOWSETTINGS_PATH must name the program under test"
#endif
#ifndef SHOWSETTINGS_EMULATOR
#error "SHOWSETTINGS_EMULATOR must name the emulator that runs the program under test, or be empty"
#endif

namespace run {

// Starts a program as a child process with a rebuilt environment, gathers what it writes until it
// ends or a deadline passes, and turns its end and its log line into values that tests can
// compare. program() builds the argument list and environment, then takes one of two paths: a fork
// onto a pseudo-terminal, read by collectFromTerminal(), or posix_spawn with two pipes read by a
// poll loop. Both reap the child with waitpid and fill the same Result. describe() and messageOf()
// read that outcome, and expectSent() builds its checks on them.
const std::string kSent =
    "\xd0\x9a\xd0\xbe\xd0\xbc\xd0\xb0\xd0\xbd\xd0\xb4\xd0\xb0 "
    "\xd0\xbe\xd1\x82\xd0\xbf\xd1\x80\xd0\xb0\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb0";

namespace {
// The emulator compiled in (empty unless cross-built), unless the
// environment's SHOWSETTINGS_EMULATOR, set even empty, says otherwise:
// cross-built tests copied to a machine of their architecture run there
// with it empty, the programs they start run natively and confinement is
// tested.
std::string emulator() {
  const char* const set = std::getenv("SHOWSETTINGS_EMULATOR");
  return set != nullptr ? set : SHOWSETTINGS_EMULATOR;
}
}  // namespace

// Definition order matters: dynamic initialisation in one file runs from top to bottom, so this
// must stay above the message below, which quotes it.
const std::string kEmulator = emulator();

const std::string kNoConfinementUnderEmulation =
    "the program runs under " + kEmulator +
    ", which refuses seccomp filters (EINVAL) and has no Landlock (ENOSYS): confinement is "
    "tested on a machine of the program's architecture";

namespace {

// The whole text must match, so a second line or a missing final newline fails. "0000/00/00
// 00:00:00 hi" plus a newline gives the stamp as group 1 and "hi" as group 2: digits are counted,
// but the date is not checked.
const std::regex kLogLine(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^\n]*)\n$)");

using Clock = std::chrono::steady_clock;

// Erased before options.env is applied, so a test can still set one of these itself.
const char* const kDropped[] = {
    "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "HTTP_PROXY", "https_proxy",
    "HTTPS_PROXY",   "all_proxy",    "ALL_PROXY",  "no_proxy",   "NO_PROXY",
};

// Builds the environment in layers, the later one winning: inherited variables, minus kDropped,
// plus the test CA, plus options.env, minus options.unset. The map keeps one value for each name.
std::vector<std::string> environment(const Options& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first equals sign, so "A=b=c" is the variable A with the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : kDropped) vars.erase(name);
  const auto& pki = pki::TestPki::instance();
  vars["SSL_CERT_FILE"] = pki.caFile();
  vars["SSL_CERT_DIR"] = pki.emptyCertDir();
  for (const auto& [name, value] : options.env) vars[name] = value;
  for (const auto& name : options.unset) vars.erase(name);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.emplace_back(name).append("=").append(value);
  return out;
}

// For calls that return the error number itself, as the posix_spawn family does. It does not suit
// calls that return -1 and set errno.
void check(int rc, const char* what) {
  if (rc != 0)
    throw std::runtime_error(std::string(what) + ": " + std::generic_category().message(rc));
}

// The end of a child that runs on a pseudo-terminal: what the master
// gives, until the child has ended or the deadline passed.
void collectFromTerminal(const Options& options, pid_t pid, Clock::time_point start, Result& result,
                         int& status) {
  const int master = options.terminal->master;
  const auto deadline = start + options.deadline;
  // Reads until the terminal has nothing more to give or reports an error. It relies on the master
  // being non-blocking; otherwise the last read would hang and the deadline would go unchecked.
  auto drain = [&] {
    char buf[4096];
    for (ssize_t got = 0; (got = read(master, buf, sizeof buf)) > 0;) {
      if (!result.lineAt) {
        result.lineAt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
      result.err.append(buf, static_cast<std::size_t>(got));
    }
  };
  // The old flags are put back at the end because the master stays the caller's.
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    // The child's end is not an event on this descriptor, so the wait is cut to 20 ms to let
    // waitpid and the deadline be checked regularly.
    poll(&fd, 1, 20);
    drain();
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      result.killed = true;
      // After SIGKILL the child must still be reaped; the call is repeated when a signal
      // interrupts it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  // The child may have written between the last drain and its end, so what is left is read once
  // more.
  drain();
  fcntl(master, F_SETFL, flags);
}

// Starts the child on options.terminal (see there): fork, as posix_spawn
// cannot make a controlling terminal. The child makes only system calls
// before it executes the program.
pid_t startOnTerminal(const Options& options, char* const* argv, char* const* envp) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int slave = options.terminal->slave;
  sigset_t none;
  sigemptyset(&none);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // The order counts: only a session leader can take a controlling terminal, so setsid() comes
  // first. Ignored signals and the signal mask survive execve, hence both are reset here.
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) != 0 ||
      dup2(slave, 1) != 1 || dup2(slave, 2) != 2 || sigaction(SIGPIPE, &defaults, nullptr) != 0 ||
      pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0) {
    _exit(127);
  }
  for (const auto& [from, to] : options.inherit) {
    if (dup2(from, to) != to) _exit(127);
  }
  execve(argv[0], argv, envp);
  // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied from
  // the test process.
  _exit(127);
}

}  // namespace

// The argument list is emulator, launcher, executable, then args: with no emulator, launcher {L,
// x} and args {a} it reads L x P a, P being the program. The first entry is executed as a path,
// without a PATH search.
Result program(const Options& options) {
  std::vector<std::string> args;
  if (!kEmulator.empty()) args.push_back(kEmulator);
  args.insert(args.end(), options.launcher.begin(), options.launcher.end());
  args.push_back(options.executable.empty() ? SHOWSETTINGS_PATH : options.executable);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // These pointers refer into the strings of args, which must not change or go away until the
  // child has started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (options.terminal) {
    const auto start = Clock::now();
    const pid_t pid = startOnTerminal(options, argv.data(), envp.data());
    if (pid < 0)
      throw std::runtime_error(std::string("fork: ") + std::generic_category().message(errno));
    if (options.started) options.started(pid);
    Result result;
    int status = 0;
    collectFromTerminal(options, pid, start, result, status);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the child from inheriting spare copies of the pipe ends. A stray write end
  // there would delay the end of file the loop below waits for.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::generic_category().message(errno));
  }

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  if (options.closeStdinAndStdout) {
    check(posix_spawn_file_actions_addclose(&actions, 0), "addclose");
    check(posix_spawn_file_actions_addclose(&actions, 1), "addclose");
  } else {
    check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "addopen");
    check(posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1), "adddup2");
  }
  if (options.closeStandardError) {
    check(posix_spawn_file_actions_addclose(&actions, 2), "addclose");
  } else {
    check(posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2), "adddup2");
  }
  for (const auto& [from, to] : options.inherit) {
    check(posix_spawn_file_actions_adddup2(&actions, from, to), "adddup2");
  }

  // The test process ignores SIGPIPE; the child must start with the
  // default action, as it would from a shell.
  posix_spawnattr_t attr;
  check(posix_spawnattr_init(&attr), "posix_spawnattr_init");
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&attr, &defaults), "setsigdefault");
  check(posix_spawnattr_setsigmask(&attr, &none), "setsigmask");
  // The two signal sets have no effect unless these flags select them.
  check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "setflags");

  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the write ends must go, or the reads below would never see end of file
  // and each run would last until its deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                             std::generic_category().message(rc));
  }
  if (options.closeStderr) {
    close(errPipe[0]);
    // poll skips negative descriptors, so -1 marks an end that is closed.
    errPipe[0] = -1;
  }
  if (options.started) options.started(pid);

  Result result;
  const auto deadline = start + options.deadline;
  int open = errPipe[0] >= 0 ? 2 : 1;
  while (open > 0) {
    // Rounded up so that a remainder of 0.4 ms becomes 1 and not 0, which would kill the child
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, and the read then returns 0, which closes this end below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (i == 1 && !result.lineAt) {
          result.lineAt =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? outPipe[0] : errPipe[0]) = -1;
        --open;
      }
    }
  }
  if (outPipe[0] >= 0) close(outPipe[0]);
  if (errPipe[0] >= 0) close(errPipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string describe(const Result& result) {
  // Tested first, as a child killed at the deadline also carries a signal.
  if (result.killed) return "killed after the deadline";
  if (result.exitCode) return "exit " + std::to_string(*result.exitCode);
  // Unsafe only for an unknown signal's text, and called from the test's thread alone.
  if (result.signal) {
    return std::string("signal ") + strsignal(*result.signal);  // NOLINT(concurrency-mt-unsafe)
  }
  return "unknown end";
}

void expectSent(const Result& result) {
  EXPECT_EQ(describe(result), "exit 0") << "stderr: " << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(messageOf(result.err), kSent);
}

std::string messageOf(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, kLogLine)) return "<not one log line> " + err;
  return m[2];
}

std::string timestampOf(const std::string& err) {
  std::smatch m;
  return std::regex_match(err, m, kLogLine) ? std::string(m[1]) : std::string();
}

}  // namespace run
