// SPDX-License-Identifier: Apache-2.0
// Runs the program under test as a child process and collects what it did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run {

using namespace std::chrono_literals;

struct Options {
  // The executable to run instead of the program under test.
  std::string executable{};
  std::vector<std::string> args{};  // after argv[0]
  // A command that runs the program (the program's path and args follow),
  // itself run by kEmulator where there is one.
  std::vector<std::string> launcher{};
  // Added to (or replacing in) the test process's environment, in which
  // SSL_CERT_FILE and SSL_CERT_DIR already point at the test CA only and
  // every proxy variable has been removed.
  std::map<std::string, std::string> env{};
  // Removed from that environment after `env` is applied.
  std::vector<std::string> unset{};
  // Close the read end of the stderr pipe right after starting the child,
  // so its log line goes to a pipe nobody reads.
  bool closeStderr = false;
  // Start the child with standard input and output closed.
  bool closeStdinAndStdout = false;
  // Start the child with standard error closed.
  bool closeStandardError = false;
  // Descriptors of the test process to hand over, each as the child's
  // descriptor second (as "3>>log" hands one over), after standard input,
  // output and error are set.
  std::vector<std::pair<int, int>> inherit{};
  // A pseudo-terminal, as an interactive shell gives one: the child
  // calls setsid() and takes `slave` as its controlling terminal and as
  // standard input, output and error, one description for the three;
  // what it writes there is read from `master` as `err`. Both stay the
  // caller's.
  struct Terminal {
    int master = -1;
    int slave = -1;
  };
  std::optional<Terminal> terminal{};
  std::chrono::milliseconds deadline = 30s;  // then SIGKILL
  // Called with the child's process ID once it has started, before its
  // output is collected: to look at the running child.
  std::function<void(pid_t)> started{};
};

struct Result {
  std::optional<int> exitCode;  // set when the child exited
  std::optional<int> signal;    // set when a signal ended it
  bool killed = false;          // the deadline ran out
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  // When the first bytes on standard error arrived (the log line).
  std::optional<std::chrono::milliseconds> lineAt;
};

Result program(const Options& options = {});

// The emulator that runs the program under test, built for another
// architecture (qemu-user, CMAKE_CROSSCOMPILING_EMULATOR), or "";
// the environment's SHOWSETTINGS_EMULATOR, where set, replaces it.
// NOLINTNEXTLINE(readability-redundant-string-init): "" unless cross-built
extern const std::string kEmulator;

// Why a test of confinement cannot run under kEmulator: qemu-user
// refuses seccomp filters, so old_kernel cannot run, and has no Landlock.
extern const std::string kNoConfinementUnderEmulation;

// "Команда отправлена" in UTF-8: the success message.
extern const std::string kSent;

// The message of the single log line in `err`, or a marker that shows the
// raw text when `err` is not exactly one well-formed line.
std::string messageOf(const std::string& err);

// The line's "YYYY/MM/DD HH:MM:SS" stamp, or "" when it has none.
std::string timestampOf(const std::string& err);

// "exit 1", "signal 13", ... for messages.
std::string describe(const Result& result);

// The run succeeded: exit 0, the success line alone on standard error and
// nothing on standard output (a GoogleTest expectation).
void expectSent(const Result& result);

}  // namespace run
