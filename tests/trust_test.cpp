// Which certificate authorities the program trusts: exactly those that
// OpenSSL's default verify paths trust, the bundle file (SSL_CERT_FILE) and
// the hashed directory (SSL_CERT_DIR) together, however the trust anchors
// are spread over the two.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;

using run::kSent;
using run::messageOf;

const std::string kVerifyFailed =
    "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: ";

enum class Ca { Trusted, Other };

struct TrustCase {
  const char* name;
  std::vector<Ca> bundle;     // no bundle file at all when empty
  std::vector<Ca> directory;  // an empty hashed directory when empty
  bool listOfDirectories;     // SSL_CERT_DIR names an empty directory first
  bool trusted;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

X509* certOf(Ca ca) {
  const auto& pki = pki::TestPki::instance();
  return ca == Ca::Trusted ? pki.ca() : pki.otherCa();
}

void appendPem(const fs::path& file, X509* cert) {
  FILE* out = std::fopen(file.c_str(), "a");
  ASSERT_NE(out, nullptr) << file;
  EXPECT_EQ(PEM_write_X509(out, cert), 1);
  std::fclose(out);
}

// A trust store laid out as the case says, in a fresh directory.
struct TrustStore {
  fs::path root;
  std::string file;
  std::string dir;

  explicit TrustStore(const TrustCase& c) {
    std::string pattern = (fs::temp_directory_path() / "showSettings-trust-XXXXXX").string();
    root = mkdtemp(pattern.data());
    file = (root / "ca-certificates.crt").string();
    const fs::path hashed = root / "certs";
    fs::create_directory(hashed);
    fs::create_directory(root / "empty");
    dir = c.listOfDirectories ? (root / "empty").string() + ":" + hashed.string() : hashed.string();
    for (const Ca ca : c.bundle) appendPem(file, certOf(ca));
    // Named by subject hash, as openssl rehash names them.
    for (const Ca ca : c.directory) {
      char name[16];
      std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certOf(ca)));
      appendPem(hashed / name, certOf(ca));
    }
  }
  ~TrustStore() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// What OpenSSL's default verify paths decide for the service's certificate
// with the given environment: the line the program must write.
std::string expectedMessage(const TrustStore& store) {
  setenv("SSL_CERT_FILE", store.file.c_str(), 1);
  setenv("SSL_CERT_DIR", store.dir.c_str(), 1);
  X509_STORE* trust = X509_STORE_new();
  X509_STORE_set_default_paths(trust);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, trust, pki::TestPki::instance().good().cert.get(), nullptr);
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
  const bool ok = X509_verify_cert(ctx) == 1;
  const std::string message =
      ok ? kSent : kVerifyFailed + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(trust);
  return message;
}

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, MatchesOpenSslDefaultVerifyPaths) {
  const TrustCase& c = GetParam();
  const TrustStore store(c);
  const std::string expected = expectedMessage(store);
  ASSERT_EQ(expected == kSent, c.trusted) << "OpenSSL itself says: " << expected;

  service::Service svc;
  const auto r = run::program({.env = {{"SSL_CERT_FILE", store.file}, {"SSL_CERT_DIR", store.dir}}});
  EXPECT_EQ(run::describe(r), c.trusted ? "exit 0" : "exit 1");
  EXPECT_EQ(messageOf(r.err), expected);
  const auto seen = svc.waitForConnection(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->frames.size(), c.trusted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Trust,
    testing::Values(
        // Systems that keep only a bundle, or only a directory.
        TrustCase{"BundleOnly", {Ca::Other, Ca::Trusted}, {}, false, true},
        TrustCase{"DirectoryOnly", {}, {Ca::Trusted}, false, true},
        TrustCase{"BundleAndDirectory", {Ca::Other, Ca::Trusted}, {Ca::Other, Ca::Trusted}, false,
                  true},
        // The union: a CA missing from the directory is still found in the bundle.
        TrustCase{"OnlyTheBundleHasIt", {Ca::Trusted}, {Ca::Other}, false, true},
        TrustCase{"DirectoryList", {}, {Ca::Trusted}, true, true},
        // Refused with the same reason OpenSSL gives.
        TrustCase{"NeitherHasIt", {Ca::Other}, {Ca::Other}, false, false},
        TrustCase{"NoTrustStore", {}, {}, false, false}),
    cases::ByName{});

}  // namespace
