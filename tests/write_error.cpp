// SPDX-License-Identifier: Apache-2.0
#include "write_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <sstream>
#include <string>
#include <thread>

namespace service {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A process's state and parent, from /proc/PID/stat ("pid (comm) state
// ppid ..."); both empty when the process is gone.
struct ProcessStatus {
  std::string state;
  std::string parent;
};
ProcessStatus statusOf(const std::filesystem::path& process) {
  std::ifstream stat(process / "stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or a ')', so the fields are counted from the
  // last one: "42 (a) b) S 7" gives state "S" and parent "7".
  const auto close = line.rfind(')');
  ProcessStatus status;
  if (close != std::string::npos)
    std::istringstream(line.substr(close + 1)) >> status.state >> status.parent;
  return status;
}

}  // namespace

// Stops the direct children only, found by their parent field, not their descendants. The result
// is what continueProcesses() takes to resume them.
std::vector<pid_t> stopChildren() {
  std::vector<pid_t> children;
  const auto self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries such as "self" and "net", on which std::stoi below would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (statusOf(entry.path()).parent == self) children.push_back(std::stoi(name));
  }
  for (const pid_t pid : children) kill(pid, SIGSTOP);
  // kill() returns before the stop has taken effect, so each child is polled until it shows "T",
  // is gone, or its own 5 s run out.
  for (const pid_t pid : children) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      const std::string state = statusOf(process).state;
      if (state.empty() || state == "T" || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  return children;
}

void continueProcesses(const std::vector<pid_t>& stopped) {
  for (const pid_t pid : stopped) kill(pid, SIGCONT);
}

// The port comes back in host byte order, as waitWhileIn() formats it, or -1 when the socket has
// no peer.
int peerPort(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  return ntohs(peer.sin_port);
}

namespace {

// Waits, 5 s at most, while the state of the connection from `port` (as
// /proc/net/tcp writes it) is one of `states`.
void waitWhileIn(int port, std::initializer_list<std::string_view> states) {
  char suffix[8];
  (void)std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    bool waiting = false;
    while (std::getline(table, line)) {
      // sl local_address rem_address st ...
      std::istringstream fields(line);
      std::string slot;
      std::string address;
      std::string remote;
      std::string state;
      fields >> slot >> address >> remote >> state;
      // Only the local address is compared, so this is the peer's own end of the connection; port
      // 8080 matches "0100007F:1F90".
      if (address.ends_with(suffix) && std::ranges::find(states, state) != states.end()) {
        waiting = true;
      }
    }
    // A connection no longer in the table ends the wait too. Running out of time returns the same
    // way, so callers can't tell the two apart.
    if (!waiting) return;
    std::this_thread::sleep_for(1ms);
  }
}

constexpr std::string_view kEstablished = "01";
constexpr std::string_view kCloseWait = "08";

}  // namespace

// Returns once the peer's end leaves 01, for instance to 08 when our FIN reaches it.
void waitUntilHalfClosed(int port) { waitWhileIn(port, {kEstablished}); }

// Waits through 08 as well, until the peer has closed its own end.
void waitUntilClosed(int port) { waitWhileIn(port, {kEstablished, kCloseWait}); }

}  // namespace service
