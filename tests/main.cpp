// SPDX-License-Identifier: Apache-2.0
// Test entry point. Before anything else runs (and before any thread
// exists) the process moves into a network namespace of its own, with only
// a loopback interface, so the fixture service on 127.0.0.1:13579 cannot
// clash with a real service on this machine or with test processes running
// in parallel. The program under test inherits the namespace. Where no
// namespace can be made, test processes take turns on the host's loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <csignal>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "service.h"

namespace {

bool writeFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool bringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) == 0) return bringLoopbackUp();
  const auto uid = std::to_string(getuid());
  const auto gid = std::to_string(getgid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  writeFile("/proc/self/setgroups", "deny");
  if (!writeFile("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
      !writeFile("/proc/self/gid_map", gid + " " + gid + " 1\n")) {
    return false;
  }
  return bringLoopbackUp();
}

// Every test process that uses the host's port holds this lock, the
// demo test included (demo.sh, which stub-service/check-demo.sh runs,
// takes it the same way).
// One file serves every user, whoever made it: it is made readable by all
// whatever the umask, as flock() needs only a read-only descriptor, and an
// existing one is opened without O_CREAT, which fs.protected_regular
// refuses on another user's file in /tmp.
constexpr const char* kPortLock = SHOWSETTINGS_PORT_LOCK;

int openPortLock() {
  int fd = open(kPortLock, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const mode_t mask = umask(022);  // no other thread exists yet
    fd = open(kPortLock, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    umask(mask);
    if (fd < 0 && errno == EEXIST) fd = open(kPortLock, O_RDONLY | O_CLOEXEC);
  }
  return fd;
}

// Without a namespace the host loopback is shared: one test process at a
// time, and only if nothing else holds the port.
bool useHostLoopback() {
  const int lock = openPortLock();
  if (lock < 0) {
    const int err = errno;
    (void)std::fprintf(stderr, "cannot open the lock file %s: %s\n", kPortLock,
                       std::generic_category().message(err).c_str());
    if (err == EACCES) {
      (void)std::fprintf(stderr, "it is not readable by all: its owner or root must remove it\n");
    }
    return false;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    (void)std::fprintf(stderr, "waiting for %s: another test holds port %u\n", kPortLock,
                       service::kPort);
    if (flock(lock, LOCK_EX) != 0) {
      (void)std::fprintf(stderr, "cannot lock %s: %s\n", kPortLock,
                         std::generic_category().message(errno).c_str());
      return false;
    }
  }
  // The lock stays held until the process exits.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = service::serviceAddress();
  const bool free = bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  close(probe);
  if (!free) {
    (void)std::fprintf(stderr,
                       "no private network namespace could be made, and 127.0.0.1:%u is in use by "
                       "another process (%s); stop it or run the tests where unshare(CLONE_NEWNET) "
                       "is allowed\n",
                       service::kPort, std::generic_category().message(err).c_str());
  }
  return free;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  service::privateNetwork = !listing && enterPrivateNetwork();
  if (!listing && !service::privateNetwork) {
    (void)std::fprintf(stderr, "no private network namespace; using the host loopback\n");
    if (!useHostLoopback()) return 1;
  }
  // The fixture service writes to peers that may have gone.
  (void)signal(SIGPIPE, SIG_IGN);
  // A run that a test expects to abort leaves no core file behind.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
