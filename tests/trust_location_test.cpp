// Where the program finds the system's trust store when neither
// SSL_CERT_FILE nor SSL_CERT_DIR is set: OpenSSL's compiled-in default
// (Debian's /usr/lib/ssl) first, as OpenSSL has it, and where that is
// absent, as for the portable executable on another distribution, the
// usual locations. Each case runs the program in a private mount namespace
// in which /usr/lib/ssl is empty and /etc holds the real /etc but for ssl
// and pki, and those are laid out as the case says. With both
// variables set but empty, no store is found there: an empty value names
// no certificates.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;

using cases::PrintTo;
using pki::Ca;
using pki::certOf;
using run::kSent;
using run::messageOf;

// OpenSSL's compiled-in default location, which the private mount
// namespace empties.
constexpr const char* kCompiledIn = "/usr/lib/ssl";

// A certificate file to put in the private /etc, or in the emptied
// compiled-in location.
struct Placed {
  const char* path;  // under /etc, or a full path under kCompiledIn
  Ca ca;
  bool hashed = false;  // named by subject hash in its directory, as openssl rehash does
};

struct LocationCase {
  const char* name;
  std::vector<Placed> files;
  const char* expected;         // the message; nullptr for success
  bool variablesEmpty = false;  // SSL_CERT_FILE and SSL_CERT_DIR set but empty, not unset
};

std::string failed(const char* step, const std::string& what) {
  return std::string(step) + " " + what + ": " + std::generic_category().message(errno);
}

// In the calling thread's own mount namespace, which lasts as long as the
// thread: an empty /usr/lib/ssl, and a fresh /etc that links every entry of
// the real one but ssl and pki, then the case's files. "" when all is set,
// else why not.
std::string hideSystemTrust(const fs::path& scratch, const LocationCase& c) {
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
    for (const Placed& file : c.files) {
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

class TrustLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(TrustLocation, FirstThatExists) {
  const LocationCase& c = GetParam();
  const fs::path scratch = pki::makeTempDirectory("showSettings-etc");

  service::Service svc;
  std::string setUp;
  std::optional<run::Result> r;
  std::thread([&] {
    setUp = hideSystemTrust(scratch, c);
    if (setUp.empty()) {
      r = c.variablesEmpty ? run::program({.env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}})
                           : run::program({.unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"}});
    }
  }).join();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);  // the bind mount went with the thread
  if (!setUp.empty())
    GTEST_SKIP() << "no private mount namespace to hide the trust store: " << setUp;

  ASSERT_TRUE(r);
  EXPECT_EQ(run::describe(*r), c.expected == nullptr ? "exit 0" : "exit 1");
  EXPECT_EQ(messageOf(r->err), c.expected == nullptr ? kSent : std::string(c.expected));
  const auto seen =
      svc.waitForConnection(0, std::chrono::milliseconds(c.expected == nullptr ? 5000 : 200));
  if (c.expected == nullptr) {
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->frames.size(), 1u);
  } else if (seen) {
    EXPECT_EQ(seen->frames.size(), 0u);
  }
}

constexpr const char* kNoTrustStore =
    "dial error:tls setup: no trust store found (install the CA certificates, or set "
    "SSL_CERT_FILE or SSL_CERT_DIR)";
constexpr const char* kNoIssuer =
    "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
    "local issuer certificate";

INSTANTIATE_TEST_SUITE_P(
    Systems, TrustLocation,
    testing::Values(
        LocationCase{.name = "FedoraBundle",
                     .files = {{.path = "pki/tls/certs/ca-bundle.crt", .ca = Ca::Trusted}},
                     .expected = nullptr},
        LocationCase{
            .name = "RhelExtractedBundle",
            .files = {{.path = "pki/ca-trust/extracted/pem/tls-ca-bundle.pem", .ca = Ca::Trusted}},
            .expected = nullptr},
        LocationCase{.name = "OpenSuseBundle",
                     .files = {{.path = "ssl/ca-bundle.pem", .ca = Ca::Trusted}},
                     .expected = nullptr},
        LocationCase{.name = "AlpineBundle",
                     .files = {{.path = "ssl/cert.pem", .ca = Ca::Trusted}},
                     .expected = nullptr},
        LocationCase{.name = "DebianBundleNoDefaults",
                     .files = {{.path = "ssl/certs/ca-certificates.crt", .ca = Ca::Trusted}},
                     .expected = nullptr},
        LocationCase{.name = "HashedDirectoryOnly",
                     .files = {{.path = "ssl/certs", .ca = Ca::Trusted, .hashed = true}},
                     .expected = nullptr},
        LocationCase{.name = "FedoraHashedDirectory",
                     .files = {{.path = "pki/tls/certs", .ca = Ca::Trusted, .hashed = true}},
                     .expected = nullptr},
        // The bundle found first is the one read.
        LocationCase{.name = "FirstBundleWins",
                     .files = {{.path = "pki/tls/certs/ca-bundle.crt", .ca = Ca::Other},
                               {.path = "ssl/cert.pem", .ca = Ca::Trusted}},
                     .expected = kNoIssuer},
        // So is the directory found first.
        LocationCase{.name = "FirstDirectoryWins",
                     .files = {{.path = "ssl/certs", .ca = Ca::Other, .hashed = true},
                               {.path = "pki/tls/certs", .ca = Ca::Trusted, .hashed = true}},
                     .expected = kNoIssuer},
        // A directory without the issuer, and a bundle with it.
        LocationCase{.name = "DirectoryThenBundle",
                     .files = {{.path = "ssl/certs", .ca = Ca::Other, .hashed = true},
                               {.path = "ssl/cert.pem", .ca = Ca::Trusted}},
                     .expected = nullptr},
        // OpenSSL's compiled-in default comes first, as OpenSSL has it:
        // where it exists, the usual locations are not looked at.
        LocationCase{.name = "CompiledInBundleFirst",
                     .files = {{.path = "/usr/lib/ssl/cert.pem", .ca = Ca::Trusted},
                               {.path = "ssl/certs/ca-certificates.crt", .ca = Ca::Other}},
                     .expected = nullptr},
        LocationCase{.name = "CompiledInBundleHidesUsual",
                     .files = {{.path = "/usr/lib/ssl/cert.pem", .ca = Ca::Other},
                               {.path = "ssl/certs/ca-certificates.crt", .ca = Ca::Trusted}},
                     .expected = kNoIssuer},
        LocationCase{.name = "CompiledInDirectoryFirst",
                     .files = {{.path = "/usr/lib/ssl/certs", .ca = Ca::Trusted, .hashed = true},
                               {.path = "ssl/certs", .ca = Ca::Other, .hashed = true}},
                     .expected = nullptr},
        LocationCase{.name = "CompiledInDirectoryHidesUsual",
                     .files = {{.path = "/usr/lib/ssl/certs", .ca = Ca::Other, .hashed = true},
                               {.path = "ssl/certs", .ca = Ca::Trusted, .hashed = true}},
                     .expected = kNoIssuer},
        LocationCase{.name = "NoTrustStore", .files = {}, .expected = kNoTrustStore},
        // Set but empty, the variables are used as they are: the system's
        // store, which has the issuer, is not.
        LocationCase{.name = "EmptyVariablesHideSystem",
                     .files = {{.path = "ssl/certs/ca-certificates.crt", .ca = Ca::Trusted},
                               {.path = "ssl/certs", .ca = Ca::Trusted, .hashed = true}},
                     .expected = kNoIssuer,
                     .variablesEmpty = true}),
    cases::ByName{});

}  // namespace
