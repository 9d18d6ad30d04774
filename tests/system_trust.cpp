// SPDX-License-Identifier: Apache-2.0
// The private mount namespace for a test (system_trust.h).
#include "system_trust.h"

#include <openssl/x509.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace pki {
namespace {

namespace fs = std::filesystem;

std::string failed(const char* step, const std::string& what) {
  return std::string(step) + " " + what + ": " + std::generic_category().message(errno);
}

// In the calling thread's own mount namespace, which lasts as long as the
// thread: an empty /usr/lib/ssl, and a fresh /etc that links every entry of
// the real one but ssl and pki, then the case's files. "" when all is set,
// else why not.
std::string hideSystemTrust(const fs::path& scratch, const std::vector<Placed>& files) {
  // unshare() gives the thread, not the process, the new namespace.
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare", "CLONE_NEWNS");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("mount", "/ private");
  }
  const fs::path realEtc = scratch / "etc";
  fs::create_directory(realEtc);
  if (mount("/etc", realEtc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failed("bind", "/etc");
  }
  const bool compiledInEmptied = fs::is_directory(kCompiledIn);
  if (compiledInEmptied &&
      mount("tmpfs", kCompiledIn, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return failed("mount tmpfs on", kCompiledIn);
  }
  if (mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return failed("mount tmpfs on", "/etc");
  }
  for (const auto& entry : fs::directory_iterator(realEtc)) {
    const auto name = entry.path().filename();
    if (name == "ssl" || name == "pki") continue;
    std::error_code ec;
    fs::create_symlink(entry.path(), fs::path("/etc") / name, ec);
    if (ec) return "cannot link /etc/" + name.string() + ": " + ec.message();
  }
  try {
    for (const Placed& file : files) {
      const bool compiledIn = std::string_view(file.path).starts_with(kCompiledIn);
      // Never write to the real compiled-in location.
      if (compiledIn && !compiledInEmptied) return std::string("no ") + kCompiledIn + " to empty";
      if (compiledIn && std::string_view(X509_get_default_cert_dir()).find(kCompiledIn) != 0) {
        return std::string("OpenSSL's compiled-in default is not under ") + kCompiledIn;
      }
      const fs::path path = compiledIn ? fs::path(file.path) : fs::path("/etc") / file.path;
      if (file.hashed) {
        pki::addHashed(path, certOf(file.ca));
      } else {
        pki::appendPem(path, certOf(file.ca));
      }
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

std::string withSystemTrust(const std::vector<Placed>& files, const std::function<void()>& inside) {
  const fs::path scratch = makeTempDirectory("showSettings-etc");
  std::string setUp;
  std::thread([&] {
    setUp = hideSystemTrust(scratch, files);
    if (setUp.empty()) inside();
  }).join();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);  // the bind mount went with the thread
  return setUp;
}

}  // namespace pki
