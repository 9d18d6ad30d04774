// SPDX-License-Identifier: Apache-2.0
// Certificates the fixture service presents, made with OpenSSL when the
// suite starts: a trusted CA and server certificates of every kind the
// program must accept or refuse.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "throwaway_pki.h"

namespace pki {

using KeyPtr = throwaway_pki::key_ptr;
using CertPtr = throwaway_pki::certificate_ptr;

// A certificate with its private key.
struct Credential {
  CertPtr cert;
  KeyPtr key;
  // The intermediate CA certificates a service sends with cert, its issuer
  // first; they belong to TestPki.
  std::vector<X509*> chain{};
};

// A fresh directory in the temporary directory, named PREFIX-XXXXXX;
// throws std::runtime_error, saying why, where none can be made.
std::filesystem::path makeTempDirectory(const std::string& prefix);

// Appends the certificate, in PEM, to the file, which is made if need be,
// and the directories it is in; throws std::runtime_error on failure.
void appendPem(const std::filesystem::path& path, X509* cert);

// The name openssl rehash gives the certificate in a hashed directory,
// HASH.n, n counting the certificates of the same subject before it.
std::string hashedName(X509* cert, int n = 0);

// Adds the certificate to a hashed directory, which is made if need be,
// as openssl rehash would name it there: HASH.n with the first n free.
void addHashed(const std::filesystem::path& directory, X509* cert);

class TestPki {
 public:
  // Built on first use; its files are removed when the process exits.
  static const TestPki& instance();

  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki();

  // PEM file holding only the trusted CA (for SSL_CERT_FILE).
  const std::string& caFile() const { return caFile_; }
  // An empty directory (for SSL_CERT_DIR), so no system CA is trusted.
  const std::string& emptyCertDir() const { return emptyDir_; }

  // The CA that signs every certificate below but untrustedIssuer() and
  // the intermediate's, and the one that signs untrustedIssuer().
  X509* ca() const { return ca_.cert.get(); }
  X509* otherCa() const { return otherCa_.cert.get(); }
  // A CA with the same name as ca() but another key, as a service that
  // made itself a new CA leaves its previous one behind; it signs nothing.
  X509* oldCa() const { return oldCa_.cert.get(); }
  // An intermediate CA issued by ca(), and a CA of the intermediate's name
  // with another key (self-signed, it signs nothing).
  X509* intermediate() const { return intermediate_.cert.get(); }
  X509* oldIntermediate() const { return oldIntermediate_.cert.get(); }

  // subjectAltName IP:127.0.0.1, signed by the trusted CA.
  const Credential& good() const { return good_; }
  // Like good(), but its validity ended yesterday.
  const Credential& expired() const { return expired_; }
  // subjectAltName IP:127.0.0.2.
  const Credential& wrongIp() const { return wrongIp_; }
  // CN=127.0.0.1 and no subjectAltName at all.
  const Credential& nameOnly() const { return nameOnly_; }
  // Correct for 127.0.0.1, but signed by its own key.
  const Credential& selfSigned() const { return selfSigned_; }
  // Like good(), but valid only from tomorrow.
  const Credential& notYetValid() const { return notYetValid_; }
  // Like good(), but for client authentication only (extended key usage).
  const Credential& clientOnly() const { return clientOnly_; }
  // Correct for 127.0.0.1, but signed by a CA the program does not trust.
  const Credential& untrustedIssuer() const { return untrusted_; }
  // Like good() and wrongIp(), but issued by intermediate(), which the
  // service sends with them.
  const Credential& viaIntermediate() const { return viaIntermediate_; }
  const Credential& wrongIpViaIntermediate() const { return wrongIpViaIntermediate_; }
  // viaIntermediate() sent without the intermediate, and good() sent with
  // the CA that issued it.
  const Credential& withoutIntermediate() const { return withoutIntermediate_; }
  const Credential& withRoot() const { return withRoot_; }
  // Correct for 127.0.0.1, issued by a CA (not trusted, not sent) whose
  // name is kStrangeName.
  const Credential& strangeIssuer() const { return strangeIssuer_; }
  // Like good(), with an RSA key of 2048 bits: too weak at security level
  // 3. Made on first use, as RSA keys take long to make.
  const Credential& rsa2048() const;

 private:
  TestPki();

  std::string dir_;
  std::string caFile_;
  std::string emptyDir_;
  Credential ca_;
  Credential otherCa_;
  Credential oldCa_;
  Credential good_;
  Credential expired_;
  Credential wrongIp_;
  Credential nameOnly_;
  Credential untrusted_;
  Credential selfSigned_;
  Credential notYetValid_;
  Credential clientOnly_;
  Credential intermediate_;
  Credential oldIntermediate_;
  Credential viaIntermediate_;
  Credential wrongIpViaIntermediate_;
  Credential withoutIntermediate_;
  Credential withRoot_;
  Credential strangeCa_;
  Credential strangeIssuer_;
};

// The common name of strangeIssuer()'s CA, its only name entry: a cursor
// movement, a line break, a forged success line, a tab, a quote, a
// backslash, a byte that is not UTF-8, DEL, and 10 KB of text.
extern const std::string kStrangeName;

// How the program refuses the fixture's certificates: the start of its
// line for a chain that did not verify, OpenSSL's reason where the issuer
// is not trusted, and what follows where that issuer is the test CA,
// which the fixture service never sends.
inline const std::string kVerifyFailed =
    "dial error:tls handshake with 127.0.0.1:13579: certificate verify failed: ";
inline constexpr const char* kNoIssuer = "unable to get local issuer certificate";
// Correct for 127.0.0.1, issued by a CA (not trusted, not sent) whose
// name is one common name of these bytes as an ASN.1 string of this type
// (V_ASN1_UTF8STRING, say), whether or not they are valid for it. Made on
// first use and kept; not for use from several threads.
const Credential& issuedByCaNamed(int type, const std::string& commonName);
// That CA itself, which signed its own certificate.
const Credential& caNamedAs(int type, const std::string& commonName);

// The clause that names an issuer not in the trust store, by its name as
// the line shows it: one the service did not send, or the root it sent.
inline std::string issuerNotSent(const std::string& shown) {
  return "; issuer \"" + shown +
         "\" is not in the trust store; the service did not send it, as it should if it is an "
         "intermediate CA";
}
inline std::string rootNotTrusted(const std::string& shown) {
  return "; issuer \"" + shown + "\" is not in the trust store";
}
// What the line says of the test's own SSL_CERT_FILE, which holds the
// test CA alone, for an issuer it lacks: made at run time, as the file's
// name is known only then.
inline std::string caFileHoldsOnlyTheCa() {
  return "; SSL_CERT_FILE=\"" + TestPki::instance().caFile() +
         R"(" holds "CN=showSettings test CA,O=showSettings tests", not this issuer)";
}
inline const std::string kCaNotSent = issuerNotSent("CN=showSettings test CA,O=showSettings tests");

// The CAs that trust tests lay out: Trusted issues the service's
// certificates, directly or through Intermediate. Old has Trusted's name
// and another key (the service's previous CA, say), OldIntermediate the
// intermediate's name and another key; Other is unrelated.
enum class Ca { Trusted, Intermediate, Old, OldIntermediate, Other };
X509* certOf(Ca ca);

}  // namespace pki
