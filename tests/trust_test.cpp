// Which certificate authorities the program trusts: every one that
// OpenSSL's default verify paths trust, from the bundle file (SSL_CERT_FILE)
// and the hashed directory (SSL_CERT_DIR), however the trust anchors are
// spread over the two and whether the variables are set, unset or empty.
// It refuses with OpenSSL's own reason. Where OpenSSL, reading the bundle
// first, settles on a CA of the right name but the wrong key, the program
// may still find the right one in the directory.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <map>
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

// The service's certificate is issued by Trusted. Old has Trusted's name
// and another key (the service's previous CA, say); Other is unrelated.
enum class Ca { Trusted, Old, Other };

// What SSL_CERT_FILE or SSL_CERT_DIR holds.
enum class Var {
  Store,  // the case's bundle file or hashed directory
  Empty,  // set, but to the empty string
  Unset,  // unset: the system's own store, which holds none of the test CAs
};

enum class Verdict {
  BothTrust,
  BothRefuse,
  // OpenSSL's default paths refuse, the program trusts: it asks the
  // directory first, and the directory holds the issuer.
  OnlyProgramTrusts,
};

struct TrustCase {
  const char* name;
  std::vector<Ca> bundle;     // no bundle file at all when empty
  std::vector<Ca> directory;  // an empty hashed directory when empty
  Verdict verdict;
  Var file = Var::Store;
  Var dir = Var::Store;
  bool listOfDirectories = false;  // SSL_CERT_DIR names an empty directory first
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

X509* certOf(Ca ca) {
  const auto& pki = pki::TestPki::instance();
  switch (ca) {
    case Ca::Trusted:
      return pki.ca();
    case Ca::Old:
      return pki.oldCa();
    case Ca::Other:
      break;
  }
  return pki.otherCa();
}

// A trust store laid out as the case says, in a fresh directory, and the
// environment that names it.
struct TrustStore {
  fs::path root;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;

  explicit TrustStore(const TrustCase& c) {
    std::string pattern = (fs::temp_directory_path() / "showSettings-trust-XXXXXX").string();
    root = mkdtemp(pattern.data());
    const std::string file = (root / "ca-certificates.crt").string();
    const fs::path hashed = root / "certs";
    fs::create_directory(hashed);
    fs::create_directory(root / "empty");
    for (const Ca ca : c.bundle) pki::appendPem(file, certOf(ca));
    // Named by subject hash, as openssl rehash names them: HASH.0, HASH.1
    // for certificates of the same name.
    std::map<unsigned long, int> seen;
    for (const Ca ca : c.directory) {
      const int n = seen[X509_subject_name_hash(certOf(ca))]++;
      pki::appendPem(hashed / pki::hashedName(certOf(ca), n), certOf(ca));
    }
    const std::string dir =
        c.listOfDirectories ? (root / "empty").string() + ":" + hashed.string() : hashed.string();
    name("SSL_CERT_FILE", c.file, file);
    name("SSL_CERT_DIR", c.dir, dir);
  }
  ~TrustStore() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void name(const std::string& variable, Var how, const std::string& path) {
    if (how == Var::Unset) {
      unset.push_back(variable);
    } else {
      env[variable] = how == Var::Empty ? "" : path;
    }
  }
};

// What OpenSSL's default verify paths decide for the service's certificate
// with the given environment: the line the program must write, unless it
// trusts more.
std::string expectedMessage(const TrustStore& store) {
  for (const auto& [name, value] : store.env) setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : store.unset) unsetenv(name.c_str());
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

TEST_P(Trust, NeverRefusesWhatOpenSslDefaultVerifyPathsTrust) {
  const TrustCase& c = GetParam();
  const TrustStore store(c);
  const std::string openssl = expectedMessage(store);
  ASSERT_EQ(openssl == kSent, c.verdict == Verdict::BothTrust) << "OpenSSL itself says: " << openssl;
  const bool trusted = c.verdict != Verdict::BothRefuse;

  service::Service svc;
  const auto r = run::program({.env = store.env, .unset = store.unset});
  EXPECT_EQ(run::describe(r), trusted ? "exit 0" : "exit 1");
  EXPECT_EQ(messageOf(r.err), trusted ? kSent : openssl);
  const auto seen = svc.waitForConnection(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->frames.size(), trusted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Trust,
    testing::Values(
        // Systems that keep only a bundle, or only a directory.
        TrustCase{"BundleOnly", {Ca::Other, Ca::Trusted}, {}, Verdict::BothTrust},
        TrustCase{"DirectoryOnly", {}, {Ca::Trusted}, Verdict::BothTrust},
        TrustCase{"BundleAndDirectory", {Ca::Other, Ca::Trusted}, {Ca::Other, Ca::Trusted},
                  Verdict::BothTrust},
        // The union: a CA missing from the directory is still found in the bundle.
        TrustCase{"OnlyTheBundleHasIt", {Ca::Trusted}, {Ca::Other}, Verdict::BothTrust},
        TrustCase{"DirectoryList", {}, {Ca::Trusted}, Verdict::BothTrust, Var::Store, Var::Store,
                  true},
        // A CA of the same name in the directory does not hide the bundle's.
        TrustCase{"BundleNewDirectoryOld", {Ca::Trusted}, {Ca::Old}, Verdict::BothTrust},
        TrustCase{"BundleOldDirectoryNew", {Ca::Old}, {Ca::Trusted}, Verdict::OnlyProgramTrusts},
        TrustCase{"BundleHoldsOldAndNew", {Ca::Old, Ca::Trusted}, {}, Verdict::BothTrust},
        TrustCase{"DirectoryHoldsOldAndNew", {}, {Ca::Old, Ca::Trusted}, Verdict::BothTrust},
        // A variable set but empty names nothing, and is no error.
        TrustCase{"BundleNewDirectoryEmpty", {Ca::Trusted}, {}, Verdict::BothTrust, Var::Store,
                  Var::Empty},
        TrustCase{"BundleEmptyDirectoryNew", {}, {Ca::Trusted}, Verdict::BothTrust, Var::Empty,
                  Var::Store},
        TrustCase{"BundleOldDirectoryEmpty", {Ca::Old}, {}, Verdict::BothRefuse, Var::Store,
                  Var::Empty},
        TrustCase{"BundleEmptyDirectoryOld", {}, {Ca::Old}, Verdict::BothRefuse, Var::Empty,
                  Var::Store},
        // An unset variable leaves the system's store in its place.
        TrustCase{"BundleNewDirectoryUnset", {Ca::Trusted}, {}, Verdict::BothTrust, Var::Store,
                  Var::Unset},
        TrustCase{"BundleOldDirectoryUnset", {Ca::Old}, {}, Verdict::BothRefuse, Var::Store,
                  Var::Unset},
        TrustCase{"BundleUnsetDirectoryNew", {}, {Ca::Trusted}, Verdict::BothTrust, Var::Unset,
                  Var::Store},
        TrustCase{"BundleUnsetDirectoryOld", {}, {Ca::Old}, Verdict::BothRefuse, Var::Unset,
                  Var::Store},
        // Refused with the same reason OpenSSL gives.
        TrustCase{"NeitherHasIt", {Ca::Other}, {Ca::Other}, Verdict::BothRefuse},
        TrustCase{"NoTrustStore", {}, {}, Verdict::BothRefuse}),
    cases::ByName{});

}  // namespace
