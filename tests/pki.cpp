// SPDX-License-Identifier: Apache-2.0
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace pki {
namespace {

constexpr long kDay = throwaway_pki::day;

// Takes the earliest error off OpenSSL's queue and appends it after a colon. With an empty queue
// the message is the given text alone.
[[noreturn]] void fail(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

// What make() needs to know about one certificate. Both validity ends are offsets from the
// present, so the defaults give a certificate that became valid yesterday and lasts 30 more days;
// notBefore = kDay gives one that is not valid until tomorrow.
struct CertSpec {
  std::string commonName{};
  std::string subjectAltName{};  // empty: none
  bool isCa = false;
  long notBefore = -kDay;  // seconds from now
  long notAfter = 30 * kDay;
  unsigned rsaBits = 0;  // an RSA key of this size; 0: EC P-256
  std::string extendedKeyUsage = "serverAuth";
};

// A key and its certificate; a null issuer makes it self-signed.
Credential make(const CertSpec& spec, const Credential* issuer) {
  Credential out;
  out.key = throwaway_pki::make_key(spec.rsaBits);
  out.cert = throwaway_pki::make_certificate({.organization = "showSettings tests",
                                              .common_name = spec.commonName,
                                              .subject_alt_name = spec.subjectAltName,
                                              .is_ca = spec.isCa,
                                              .not_before = spec.notBefore,
                                              .not_after = spec.notAfter,
                                              .extended_key_usage = spec.extendedKeyUsage},
                                             out.key.get(), issuer ? issuer->cert.get() : nullptr,
                                             issuer ? issuer->key.get() : nullptr);
  return out;
}

// The credential's certificate and key, sent with another chain.
Credential sharing(const Credential& from, std::vector<X509*> chain) {
  // The new Credential holds the same two OpenSSL objects as the source, and each owner releases
  // one reference. Without these two increments, the second one destroyed would free objects
  // already gone.
  X509_up_ref(from.cert.get());
  EVP_PKEY_up_ref(from.key.get());
  // The chain's pointers are borrowed, so no reference is taken for them.
  return {CertPtr(from.cert.get()), KeyPtr(from.key.get()), std::move(chain)};
}

// A self-signed CA whose name is one common name of these bytes, however
// long, as a string of the given type (a TeletexString takes any byte):
// the table of name lengths that OpenSSL applies to a name made from text
// is not applied to a string of a given type, nor is the type checked.
Credential caNamed(const std::string& commonName, int type = V_ASN1_T61STRING) {
  // make() supplies the key and a complete certificate under a placeholder name, which the steps
  // below replace.
  Credential ca = make({.commonName = "renamed", .isCa = true}, nullptr);
  X509_NAME* name = X509_NAME_new();
  // Subject and issuer must both change for the certificate to stay self-issued, and signing comes
  // last because a signature covers the names. The setters copy the name, so it is freed below
  // whether or not a step failed. X509_sign returns the signature's size, hence the test against 0
  // and not 1.
  const bool ok =
      name != nullptr &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) == 1 &&
      X509_set_subject_name(ca.cert.get(), name) == 1 &&
      X509_set_issuer_name(ca.cert.get(), name) == 1 &&
      X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) != 0;
  X509_NAME_free(name);
  // The name may run to kilobytes, so the message quotes its first 20 bytes at most.
  if (!ok) fail("CA named " + commonName.substr(0, 20));
  return ca;
}

}  // namespace

// Initialized at run time, so TestPki::instance() must not be called from another source file's
// static initializer: the constructor could then read this string before it is built.
const std::string kStrangeName = "\x1b[1A\r\n2026/01/01 00:00:00 \xd0\x9a\t\"\\\xff\x7f" +
                                 std::string(std::size_t{10} * 1024, 'x');

std::filesystem::path makeTempDirectory(const std::string& prefix) {
  // mkdtemp replaces the X's in place, so this string must be writable, and afterwards it holds
  // the real name to return.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::generic_category().message(errno));
  }
  return pattern;
}

void appendPem(const std::filesystem::path& path, X509* cert) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw std::runtime_error("make " + path.parent_path().string() + ": " + ec.message());
  // Append mode lets repeated calls gather several certificates in one file; a certificate added
  // twice is there twice.
  BIO* bio = BIO_new_file(path.c_str(), "a");
  if (bio == nullptr) fail("open " + path.string());
  // The result is kept until the BIO is freed, so the file is closed before fail() can throw.
  const int ok = PEM_write_bio_X509(bio, cert);
  BIO_free(bio);
  if (ok != 1) fail("write " + path.string());
}

std::string hashedName(X509* cert, int n) {
  // Room for 8 hex digits, the dot, an int of up to 11 characters and the terminator, 21 in all. A
  // hash of 0x1a2b with n = 0 gives "00001a2b.0".
  char name[24];
  (void)std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(cert), n);
  return name;
}

void addHashed(const std::filesystem::path& directory, X509* cert) {
  // OpenSSL looks up a hash from .0 upwards and stops at the first gap, so the numbers must be
  // consecutive. ca() and oldCa() share a subject: added in turn to an empty directory, they
  // become .0 and .1.
  int n = 0;
  while (std::filesystem::exists(directory / hashedName(cert, n))) ++n;
  appendPem(directory / hashedName(cert, n), cert);
}

// The pointer returned still belongs to TestPki; the caller must not free it.
X509* certOf(Ca ca) {
  const auto& pki = TestPki::instance();
  switch (ca) {
    case Ca::Trusted:
      return pki.ca();
    case Ca::Intermediate:
      return pki.intermediate();
    case Ca::Old:
      return pki.oldCa();
    case Ca::OldIntermediate:
      return pki.oldIntermediate();
    case Ca::Other:
      break;
  }
  return pki.otherCa();
}

const TestPki& TestPki::instance() {
  static const TestPki pki;
  return pki;
}

// The order matters: an issuer must exist before make() signs with it, and before a chain takes
// its raw pointer.
TestPki::TestPki() {
  dir_ = makeTempDirectory("showSettings-tests").string();
  caFile_ = dir_ + "/ca.pem";
  emptyDir_ = dir_ + "/certs";
  std::filesystem::create_directory(emptyDir_);

  ca_ = make({.commonName = "showSettings test CA", .isCa = true}, nullptr);
  otherCa_ = make({.commonName = "Unknown test CA", .isCa = true}, nullptr);
  // The same name as ca_ but a newly made key, so matching by name alone cannot tell the two
  // apart.
  oldCa_ = make({.commonName = "showSettings test CA", .isCa = true}, nullptr);
  good_ = make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &ca_);
  expired_ = make({.commonName = SHOWSETTINGS_HOST,
                   .subjectAltName = "IP:" SHOWSETTINGS_HOST,
                   .notBefore = -30 * kDay,
                   .notAfter = -kDay},
                  &ca_);
  wrongIp_ = make({.commonName = "127.0.0.2", .subjectAltName = "IP:127.0.0.2"}, &ca_);
  // With no subjectAltName, the address appears in the common name only.
  nameOnly_ = make({.commonName = SHOWSETTINGS_HOST}, &ca_);
  untrusted_ =
      make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &otherCa_);
  intermediate_ = make({.commonName = "showSettings test intermediate CA", .isCa = true}, &ca_);
  oldIntermediate_ =
      make({.commonName = "showSettings test intermediate CA", .isCa = true}, nullptr);
  viaIntermediate_ = make(
      {.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &intermediate_);
  wrongIpViaIntermediate_ =
      make({.commonName = "127.0.0.2", .subjectAltName = "IP:127.0.0.2"}, &intermediate_);
  selfSigned_ =
      make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, nullptr);
  notYetValid_ = make({.commonName = SHOWSETTINGS_HOST,
                       .subjectAltName = "IP:" SHOWSETTINGS_HOST,
                       .notBefore = kDay,
                       .notAfter = 30 * kDay},
                      &ca_);
  clientOnly_ = make({.commonName = SHOWSETTINGS_HOST,
                      .subjectAltName = "IP:" SHOWSETTINGS_HOST,
                      .extendedKeyUsage = "clientAuth"},
                     &ca_);
  // Set only now, as the pointer comes from the finished intermediate_, which owns the certificate
  // and lives as long as this object.
  viaIntermediate_.chain = {intermediate_.cert.get()};
  wrongIpViaIntermediate_.chain = {intermediate_.cert.get()};
  withoutIntermediate_ = sharing(viaIntermediate_, {});
  withRoot_ = sharing(good_, {ca_.cert.get()});
  strangeCa_ = caNamed(kStrangeName);
  strangeIssuer_ = make(
      {.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST}, &strangeCa_);
  // Only ca_ is written, so a program trusting this file alone has no anchor for otherCa_, oldCa_
  // or strangeCa_.
  appendPem(caFile_, ca_.cert.get());
}

const Credential& TestPki::rsa2048() const {
  static const Credential made = make(
      {.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST, .rsaBits = 2048},
      &ca_);
  return made;
}

const Credential& caNamedAs(int type, const std::string& commonName) {
  static std::map<std::pair<int, std::string>, Credential> made;
  // A first request inserts an empty Credential, and its null cert means "not made yet". If making
  // it throws, the entry stays empty and the next call tries again. References into a std::map
  // survive later insertions, so those handed out earlier stay valid.
  auto& ca = made[{type, commonName}];
  if (!ca.cert) ca = caNamed(commonName, type);
  return ca;
}

const Credential& issuedByCaNamed(int type, const std::string& commonName) {
  static std::map<std::pair<int, std::string>, Credential> made;
  auto& issued = made[{type, commonName}];
  if (!issued.cert) {
    // The issuer comes from caNamedAs()'s own map, so asking that function for the same type and
    // name returns the very CA that signed this certificate.
    issued = make({.commonName = SHOWSETTINGS_HOST, .subjectAltName = "IP:" SHOWSETTINGS_HOST},
                  &caNamedAs(type, commonName));
  }
  return issued;
}

TestPki::~TestPki() {
  // The error_code overload reports failure without throwing, since an exception leaving a
  // destructor would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace pki
