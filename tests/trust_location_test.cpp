// SPDX-License-Identifier: Apache-2.0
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

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"
#include "system_trust.h"

namespace {

using cases::PrintTo;
using pki::Ca;
using run::kSent;
using run::messageOf;

struct LocationCase {
  const char* name;
  std::vector<pki::Placed> files;
  const char* expected;         // the message; nullptr for success
  bool variablesEmpty = false;  // SSL_CERT_FILE and SSL_CERT_DIR set but empty, not unset
};

class TrustLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(TrustLocation, FirstThatExists) {
  const LocationCase& c = GetParam();
  service::Service svc;
  std::optional<run::Result> r;
  const std::string setUp = pki::withSystemTrust(c.files, [&] {
    r = c.variablesEmpty ? run::program({.env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}})
                         : run::program({.unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"}});
  });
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
    "local issuer certificate; issuer \"CN=showSettings test CA,O=showSettings tests\" is not in "
    "the trust store; the service did not send it, as it should if it is an intermediate CA";
constexpr const char* kNoIssuerEmptyVariables =
    "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: unable to get "
    "local issuer certificate; issuer \"CN=showSettings test CA,O=showSettings tests\" is not in "
    "the trust store; the service did not send it, as it should if it is an intermediate CA; "
    "SSL_CERT_FILE=\"\": names nothing, so no bundle is read; SSL_CERT_DIR=\"\": names nothing, "
    "so no directory is read";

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
                     .expected = kNoIssuerEmptyVariables,
                     .variablesEmpty = true}),
    cases::ByName{});

}  // namespace
