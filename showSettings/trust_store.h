// SPDX-License-Identifier: Apache-2.0
// What the service's certificate is verified against: the system's trust
// store (its certificate bundle and hashed directory, or whatever
// SSL_CERT_FILE and SSL_CERT_DIR name instead), found where OpenSSL keeps
// it or, failing that, where other distributions do.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where the trust store is: the bundle file and the hashed directories
// (':'-separated, as SSL_CERT_DIR lists them), each as SSL_CERT_FILE and
// SSL_CERT_DIR name it or else the system's; nullopt where there is none.
// Read once, on first use, and kept: the environment may be gone by the
// time the bundle is read.
struct trust_store_locations {
    std::optional<std::string> bundle;
    std::optional<std::string> directories;
    // Whether SSL_CERT_FILE and SSL_CERT_DIR were set (even if empty).
    bool bundle_from_variable = false;
    bool directories_from_variable = false;
};
trust_store_locations const& find_trust_store();

// Call `each` with every directory of a ':'-separated list, as
// SSL_CERT_DIR holds them; empty ones are skipped, as OpenSSL skips them.
// It allocates nothing.
template <typename Each> void for_each_directory(std::string_view list, Each each)
{
    while (!list.empty()) {
        auto const directory = list.substr(0, list.find(':'));
        list.remove_prefix(std::min(directory.size() + 1, list.size()));
        if (!directory.empty())
            each(directory);
    }
}

// Make `ctx` verify the service's chain against the system's trust store,
// trusting what OpenSSL's default verify paths would, but reading the
// bundle only when the directory cannot serve: the directory is asked
// first, and a chain that does not verify that way is verified again as
// OpenSSL's default paths verify it (the whole bundle first, the directory
// for names it lacks), and refused only if that fails too, with its
// reason. It trusts more in one layout: where the bundle holds a CA of the
// issuer's name with another key (the service's previous CA, say) and the
// directory the right one, OpenSSL settles on the bundle's and refuses,
// while the directory, asked first, serves; through an intermediate, both
// refuse. Either way the issuer is a CA of the configured trust store.
// Gives the reason where that cannot be done (no trust store at all, or
// OpenSSL failing), and nothing on success.
[[nodiscard]] std::optional<std::string> load_trust_anchors(SSL_CTX* ctx);

// What a listing of a directory that SSL_CERT_DIR names showed: whether
// it holds files that openssl rehash links (named *.pem, *.crt, *.cer or
// *.crl) and whether it holds any name that OpenSSL looks an issuer up by
// (HASH.N, HASH.rN). A confined run may not list a directory, so the
// names are noted where the directory is listed anyway, as the rules that
// confine the run are made (note_listed_name(), allocating nothing), or,
// without Landlock, by list_trust_directories(); a build without
// confinement lists the directory itself when asked.
struct directory_listing {
    bool listed = false;
    bool rehashable = false;
    bool hashed = false;
    // How many certificates it holds under hashed names (HASH.N), and the
    // first few of those names, to tell what it holds where it lacks an
    // issuer.
    std::size_t certificates = 0;
    std::array<std::array<char, 16>, 3> first{};
};

// The listing of the index-th directory of SSL_CERT_DIR's list (counting
// the directories for_each_directory gives), to fill in; nullptr where
// SSL_CERT_DIR is unset, or beyond the first few directories.
directory_listing* listing_of_directory(std::size_t index) noexcept;

// List each directory of SSL_CERT_DIR's list that has a listing into it,
// for a run confined without Landlock, whose rules would have listed them:
// it must be done before the run is confined, and allocates nothing.
void list_trust_directories() noexcept;

// Whether `name` is one that OpenSSL looks an issuer up by in a hashed
// directory: HASH.N or HASH.rN, eight hexadecimal digits, a dot, an
// optional "r" (a revocation list) and a number.
bool is_hashed_name(std::string_view name) noexcept;

// Note one name of a directory's listing.
void note_listed_name(directory_listing& listing, std::string_view name) noexcept;

// For a chain that did not verify for want of an issuer: what is wrong
// with what SSL_CERT_FILE and SSL_CERT_DIR name, each variable with its
// value, as
//   ; SSL_CERT_FILE="/etc/ssl/service-ca.pem": no such file
// to follow OpenSSL's reason and the issuer on the same line; empty when
// the variables are unset or name something usable. The file must exist,
// be readable and hold a PEM certificate of a CA; each directory must
// exist, be searchable and, where it holds certificate files, have been
// rehashed (as far as its listing, above, tells); a variable set but
// empty names nothing, and is said to. A file that is usable but lacks
// the issuer (as the last certificate of `tls`'s chain names it) is said
// to hold a CA of the issuer's name, but not the one (a previous CA of
// the service, say), or what CAs it holds instead, the first few by name:
//   ; SSL_CERT_FILE="root.crt" holds "CN=Other CA", not this issuer
// Made only when verification has failed, and within what a confined run
// may do: it stats, opens and reads the trust store only.
std::string describe_trust_settings(SSL const* tls);

// Whether OpenSSL's `verdict` is one the trust store decided: an issuer
// not found in it ("unable to get local issuer certificate", "unable to
// get issuer certificate" or "self-signed certificate in certificate
// chain"). Any other (an expired certificate, one for another address or
// purpose) would stand whatever the trust store held.
bool trust_store_decided(long verdict) noexcept;

// For a chain refused for want of an issuer (trust_store_decided()): the
// issuer that was looked for, by the name the last certificate of the
// chain gives, and that it is not in the trust store, as
//   ; issuer "CN=Example CA" is not in the trust store; the service did
//   not send it, as it should if it is an intermediate CA
// (on one line) where that certificate is not self-issued, and
//   ; issuer "CN=Example CA" is not in the trust store
// where it is (the service sent the root); for a certificate that signed
// itself ("self-signed certificate"), which anyone who holds the port can
// present, its subject, as
//   ; certificate "CN=127.0.0.1" is not in the trust store
// The service chose the name's bytes: they are escaped and cut short, at
// 256 bytes. Empty for any other verdict, or where the chain is not
// known; nullopt where OpenSSL ran out of memory naming it.
std::optional<std::string> describe_missing_issuer(SSL const* tls, long verdict);
