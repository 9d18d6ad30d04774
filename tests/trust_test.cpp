// SPDX-License-Identifier: Apache-2.0
// Which certificate authorities the program trusts: every one that
// OpenSSL's default verify paths trust, from the bundle file (SSL_CERT_FILE)
// and the hashed directory (SSL_CERT_DIR), however the trust anchors are
// spread over the two and whether the variables are set, unset or empty.
// It refuses with OpenSSL's own reason. Where OpenSSL, reading the bundle
// first, settles on a CA of the right name but the wrong key, the program
// may still find the right one in the directory. Every layout is tried
// twice: with a certificate the root CA issued, and with one an
// intermediate CA issued, which the service sends along.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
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
using pki::kCaNotSent;
using pki::kNoIssuer;
using pki::kVerifyFailed;
using run::kSent;
using run::messageOf;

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
  bool wrongAddress = false;       // the service's certificate is for 127.0.0.2
  // The verdict for the certificate issued through the intermediate, where
  // it differs.
  std::optional<Verdict> viaIntermediate{};
};

// A trust store laid out as the case says, in a fresh directory, and the
// environment that names it.
struct TrustStore {
  fs::path root;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  // What a refusal for want of an issuer adds after the issuer: that
  // SSL_CERT_FILE names no file, where the case has no bundle, or what the
  // bundle holds instead of the issuer.
  std::string note;

  explicit TrustStore(const TrustCase& c) {
    root = pki::makeTempDirectory("showSettings-trust");
    const std::string file = (root / "ca-certificates.crt").string();
    const fs::path hashed = root / "certs";
    fs::create_directory(hashed);
    fs::create_directory(root / "empty");
    for (const Ca ca : c.bundle) pki::appendPem(file, certOf(ca));
    for (const Ca ca : c.directory) pki::addHashed(hashed, certOf(ca));
    const std::string dir =
        c.listOfDirectories ? (root / "empty").string() + ":" + hashed.string() : hashed.string();
    name("SSL_CERT_FILE", c.file, file);
    name("SSL_CERT_DIR", c.dir, dir);
    if (c.bundle.empty() && c.file == Var::Store) {
      note = "; SSL_CERT_FILE=\"" + file + "\": no such file";
    }
    if (c.file == Var::Store) note += held("SSL_CERT_FILE", file, c.bundle);
    if (c.file == Var::Empty) note += "; SSL_CERT_FILE=\"\": names nothing, so no bundle is read";
    if (c.dir == Var::Empty) note += "; SSL_CERT_DIR=\"\": names nothing, so no directory is read";
    if (c.dir == Var::Store) note += held("SSL_CERT_DIR", dir, c.directory);
  }
  // What the bundle or directory is said to hold, lacking the issuer,
  // which is the test CA wherever one is not found: nothing where it holds
  // none, or the issuer itself (another setting's CA of its name was
  // taken first).
  static std::string held(const std::string& variable, const std::string& value,
                          const std::vector<Ca>& cas) {
    if (cas.empty() || std::count(cas.begin(), cas.end(), Ca::Trusted) > 0) return "";
    const std::string start = "; " + variable + "=\"" + value + "\" holds ";
    if (std::count(cas.begin(), cas.end(), Ca::Old) > 0) {
      return start + "a CA of this name, but not the one that issued it";
    }
    std::string names;
    for (const Ca ca : cas) {
      names += names.empty() ? "" : ", ";
      names += ca == Ca::Other ? "\"CN=Unknown test CA,O=showSettings tests\""
                               : "\"CN=showSettings test intermediate CA,O=showSettings tests\"";
    }
    return start + names + ", not this issuer";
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

// The service's certificate: issued by Trusted, or through the
// intermediate, which comes with it.
const pki::Credential& presented(const TrustCase& c, bool viaIntermediate) {
  const auto& pki = pki::TestPki::instance();
  if (c.wrongAddress) return viaIntermediate ? pki.wrongIpViaIntermediate() : pki.wrongIp();
  return viaIntermediate ? pki.viaIntermediate() : pki.good();
}

// What OpenSSL's default verify paths decide for the service's certificate
// and chain with the given environment: the line the program must write,
// unless it trusts more.
std::string expectedMessage(const TrustStore& store, const pki::Credential& service) {
  // Before the test's service starts its thread: no other thread reads the environment.
  for (const auto& [name, value] : store.env) {
    setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
  }
  for (const auto& name : store.unset) {
    unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): see above
  }
  X509_STORE* trust = X509_STORE_new();
  X509_STORE_set_default_paths(trust);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* const cert : service.chain) sk_X509_push(chain, cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, trust, service.cert.get(), chain);
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), SHOWSETTINGS_HOST);
  const bool ok = X509_verify_cert(ctx) == 1;
  std::string message =
      ok ? kSent : kVerifyFailed + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(trust);
  return message;
}

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, AsOpenSsl) {
  const TrustCase& c = GetParam();
  const TrustStore store(c);
  for (const bool viaIntermediate : {false, true}) {
    SCOPED_TRACE(viaIntermediate ? "issued by the intermediate" : "issued by the root");
    const pki::Credential& credential = presented(c, viaIntermediate);
    const Verdict verdict = viaIntermediate ? c.viaIntermediate.value_or(c.verdict) : c.verdict;
    const std::string openssl = expectedMessage(store, credential);
    ASSERT_EQ(openssl == kSent, verdict == Verdict::BothTrust)
        << "OpenSSL itself says: " << openssl;
    const bool trusted = verdict != Verdict::BothRefuse;

    service::Service svc({.credential = &credential});
    const auto r = run::program({.env = store.env, .unset = store.unset});
    EXPECT_EQ(run::describe(r), trusted ? "exit 0" : "exit 1");
    // Every issuer that is not found here is the test CA, which the
    // service never sends.
    std::string refusal = openssl;
    if (openssl.ends_with(kNoIssuer)) refusal += kCaNotSent + store.note;
    EXPECT_EQ(messageOf(r.err), trusted ? kSent : refusal);
    const auto seen = svc.waitForConnection(0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->frames.size(), trusted ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Trust,
    testing::Values(
        // Systems that keep only a bundle, or only a directory.
        TrustCase{.name = "BundleOnly",
                  .bundle = {Ca::Other, Ca::Trusted},
                  .directory = {},
                  .verdict = Verdict::BothTrust},
        TrustCase{.name = "DirectoryOnly",
                  .bundle = {},
                  .directory = {Ca::Trusted},
                  .verdict = Verdict::BothTrust},
        TrustCase{.name = "BundleAndDirectory",
                  .bundle = {Ca::Other, Ca::Trusted},
                  .directory = {Ca::Other, Ca::Trusted},
                  .verdict = Verdict::BothTrust},
        // The union: a CA missing from the directory is still found in the bundle.
        TrustCase{.name = "OnlyTheBundleHasIt",
                  .bundle = {Ca::Trusted},
                  .directory = {Ca::Other},
                  .verdict = Verdict::BothTrust},
        TrustCase{.name = "DirectoryList",
                  .bundle = {},
                  .directory = {Ca::Trusted},
                  .verdict = Verdict::BothTrust,
                  .listOfDirectories = true},
        // A CA of the same name in the directory does not hide the bundle's.
        TrustCase{.name = "BundleNewDirectoryOld",
                  .bundle = {Ca::Trusted},
                  .directory = {Ca::Old},
                  .verdict = Verdict::BothTrust},
        // Through the intermediate, the bundle is read when the directory
        // lacks the intermediate's name, and its CA of the root's name then
        // hides the directory's: refused, as OpenSSL refuses it.
        TrustCase{.name = "BundleOldDirectoryNew",
                  .bundle = {Ca::Old},
                  .directory = {Ca::Trusted},
                  .verdict = Verdict::OnlyProgramTrusts,
                  .viaIntermediate = Verdict::BothRefuse},
        TrustCase{.name = "BundleHoldsOldAndNew",
                  .bundle = {Ca::Old, Ca::Trusted},
                  .directory = {},
                  .verdict = Verdict::BothTrust},
        // The directory holds other keys under the intermediate's and the
        // root's names: the bundle's root is found only when the bundle is
        // read first, and the intermediate only among those the service sent.
        TrustCase{.name = "BundleNewDirectoryOldPair",
                  .bundle = {Ca::Trusted},
                  .directory = {Ca::OldIntermediate, Ca::Old},
                  .verdict = Verdict::BothTrust},
        // Found that way too, a certificate for another address is refused
        // for that, not for want of an issuer.
        TrustCase{.name = "WrongAddressBundleNewDirectoryOldPair",
                  .bundle = {Ca::Trusted},
                  .directory = {Ca::OldIntermediate, Ca::Old},
                  .verdict = Verdict::BothRefuse,
                  .wrongAddress = true},
        TrustCase{.name = "DirectoryHoldsOldAndNew",
                  .bundle = {},
                  .directory = {Ca::Old, Ca::Trusted},
                  .verdict = Verdict::BothTrust},
        // A variable set but empty names nothing, and is no error.
        TrustCase{.name = "BundleNewDirectoryEmpty",
                  .bundle = {Ca::Trusted},
                  .directory = {},
                  .verdict = Verdict::BothTrust,
                  .dir = Var::Empty},
        TrustCase{.name = "BundleEmptyDirectoryNew",
                  .bundle = {},
                  .directory = {Ca::Trusted},
                  .verdict = Verdict::BothTrust,
                  .file = Var::Empty},
        TrustCase{.name = "BundleOldDirectoryEmpty",
                  .bundle = {Ca::Old},
                  .directory = {},
                  .verdict = Verdict::BothRefuse,
                  .dir = Var::Empty},
        TrustCase{.name = "BundleEmptyDirectoryOld",
                  .bundle = {},
                  .directory = {Ca::Old},
                  .verdict = Verdict::BothRefuse,
                  .file = Var::Empty},
        TrustCase{.name = "BundleEmptyDirectoryEmpty",
                  .bundle = {Ca::Trusted},
                  .directory = {Ca::Trusted},
                  .verdict = Verdict::BothRefuse,
                  .file = Var::Empty,
                  .dir = Var::Empty},
        // An unset variable leaves the system's store in its place.
        TrustCase{.name = "BundleNewDirectoryUnset",
                  .bundle = {Ca::Trusted},
                  .directory = {},
                  .verdict = Verdict::BothTrust,
                  .dir = Var::Unset},
        TrustCase{.name = "BundleOldDirectoryUnset",
                  .bundle = {Ca::Old},
                  .directory = {},
                  .verdict = Verdict::BothRefuse,
                  .dir = Var::Unset},
        TrustCase{.name = "BundleUnsetDirectoryNew",
                  .bundle = {},
                  .directory = {Ca::Trusted},
                  .verdict = Verdict::BothTrust,
                  .file = Var::Unset},
        TrustCase{.name = "BundleUnsetDirectoryOld",
                  .bundle = {},
                  .directory = {Ca::Old},
                  .verdict = Verdict::BothRefuse,
                  .file = Var::Unset},
        // Refused with the same reason OpenSSL gives.
        TrustCase{.name = "NeitherHasIt",
                  .bundle = {Ca::Other},
                  .directory = {Ca::Other},
                  .verdict = Verdict::BothRefuse},
        TrustCase{
            .name = "NoTrustStore", .bundle = {}, .directory = {}, .verdict = Verdict::BothRefuse}),
    cases::ByName{});

}  // namespace
