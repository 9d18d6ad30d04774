// SPDX-License-Identifier: Apache-2.0
// Throwaway certificates: see throwaway_pki.h.

#include "throwaway_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace throwaway_pki {
namespace {

    // Throw what failed, with OpenSSL's reason when it has one.
    [[noreturn]] void fail(std::string const& what)
    {
        auto text = what;
        // ERR_get_error removes the oldest entry from this thread's error queue, and 0 means the
        // queue is empty: then the text stays as the caller gave it.
        if (auto const code = ERR_get_error(); code != 0) {
            std::array<char, 256> reason{};
            ERR_error_string_n(code, reason.data(), reason.size());
            text += std::string(": ") + reason.data();
        }
        throw std::runtime_error(text);
    }

    void add_name_entry(X509_NAME* name, char const* field, std::string const& value)
    {
        auto const* const bytes = reinterpret_cast<unsigned char const*>(value.c_str());
        // The first -1 takes the length up to the terminating NUL; the last -1 and 0 append the
        // entry as a name component of its own, so call order is the order in the name.
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, bytes, -1, -1, 0) != 1)
            fail(std::string("name entry ") + field);
    }

    void add_extension(X509* certificate, X509V3_CTX* ctx, int nid, char const* value)
    {
        auto* const extension = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
        if (extension == nullptr)
            fail(std::string("extension ") + OBJ_nid2sn(nid));
        // X509_add_ext stores a copy, so the extension is freed here whether or not it was added,
        // before fail can throw.
        auto const added = X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
        if (added != 1)
            fail("X509_add_ext");
    }

    // A random serial number of 63 bits, positive as it must be.
    void set_random_serial(X509* certificate)
    {
        std::uint64_t serial = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
            fail("RAND_bytes");
        // The shift clears the top bit and the OR rules out zero: all ones become
        // 0x7FFFFFFFFFFFFFFF, and 0 becomes 1.
        serial = (serial >> 1) | 1;
        if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) != 1)
            fail("serial number");
    }

    // Write PEM to `path` through a file beside it, which then replaces it.
    template <typename Write>
    void replace_with_pem(std::filesystem::path const& path, mode_t mode, Write write)
    {
        // In the same directory, so that the rename stays within one file system, where it
        // replaces the target in one step.
        auto const temporary = path.string() + ".new";
        auto const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0)
            throw std::runtime_error(
                "cannot write " + temporary + ": " + std::generic_category().message(errno));
        // With BIO_CLOSE the BIO owns fd once it exists; when its creation fails, fd is still this
        // function's to close.
        auto* const file = BIO_new_fd(fd, BIO_CLOSE);
        if (file == nullptr) {
            ::close(fd);
            fail("BIO_new_fd");
        }
        // The result is kept rather than acted on at once, so that the BIO is freed on both paths
        // and the file is closed before its rename.
        auto const written = write(file) == 1;
        BIO_free(file);  // closes fd
        if (!written)
            fail("cannot write " + temporary);
        std::error_code ec;
        std::filesystem::rename(temporary, path, ec);
        if (ec)
            throw std::runtime_error("cannot rename " + temporary + ": " + ec.message());
    }

}  // namespace

key_ptr make_key(unsigned rsa_bits)
{
    key_ptr key(rsa_bits == 0 ? EVP_EC_gen("P-256") : EVP_RSA_gen(rsa_bits));
    if (!key)
        fail("key generation");
    return key;
}

// Order matters: the key and names go in before the extensions derived from them, and the
// signature comes last because it covers everything else. The keys are only borrowed, and
// issuer_key is ignored where issuer is null.
certificate_ptr make_certificate(
    certificate_spec const& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key)
{
    certificate_ptr certificate(X509_new());
    if (!certificate)
        fail("X509_new");
    auto* const made = certificate.get();
    X509_set_version(made, X509_VERSION_3);
    set_random_serial(made);
    // Both offsets count from the current time: the defaults, -86400 and 2592000 seconds, give 31
    // days of validity that began yesterday.
    X509_gmtime_adj(X509_getm_notBefore(made), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(made), spec.not_after);
    X509_set_pubkey(made, key);

    // This points into the certificate, so the entries added below change its subject directly. A
    // self-signed certificate then copies that subject as its issuer, which needs it complete.
    auto* const name = X509_get_subject_name(made);
    add_name_entry(name, "O", spec.organization);
    add_name_entry(name, "CN", spec.common_name);
    auto* const signer = issuer != nullptr ? issuer : made;
    auto* const signing_key = issuer != nullptr ? issuer_key : key;
    X509_set_issuer_name(made, X509_get_subject_name(signer));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, made, nullptr, nullptr, 0);
    add_extension(made, &ctx, NID_subject_key_identifier, "hash");
    // The identifier is copied from the signer's subject key identifier, and "always" makes a
    // signer without one an error. A self-signed certificate is its own signer, so the line above
    // must come first.
    add_extension(made, &ctx, NID_authority_key_identifier, "keyid:always");
    if (spec.is_ca) {
        add_extension(made, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(made, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(made, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(made, &ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(made, &ctx, NID_ext_key_usage, spec.extended_key_usage.c_str());
    }
    if (!spec.subject_alt_name.empty())
        add_extension(made, &ctx, NID_subject_alt_name, spec.subject_alt_name.c_str());
    // X509_sign returns the signature's length, not 1, on success: 256 for a 2048-bit RSA key.
    // Only 0 is failure.
    if (X509_sign(made, signing_key, EVP_sha256()) == 0)
        fail("X509_sign");
    return certificate;
}

void write_pem(std::filesystem::path const& path, X509* certificate)
{
    replace_with_pem(path, 0644, [&](BIO* file) { return PEM_write_bio_X509(file, certificate); });
}

void write_pem(std::filesystem::path const& path, EVP_PKEY* key)
{
    replace_with_pem(path, 0600, [&](BIO* file) {
        // The null cipher writes the key unencrypted and asks for no passphrase, so the file's
        // mode is what keeps others from reading it.
        return PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

}  // namespace throwaway_pki
