// What the service's certificate is verified against: the system's trust
// store (its certificate bundle and hashed directory, or whatever
// SSL_CERT_FILE and SSL_CERT_DIR name instead), found where OpenSSL keeps
// it or, failing that, where other distributions do.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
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

// For a chain that did not verify: what is wrong with what SSL_CERT_FILE
// and SSL_CERT_DIR name, each variable with its value, as
//   ; SSL_CERT_FILE="/etc/ssl/service-ca.pem": no such file
// to follow OpenSSL's reason on the same line; empty when the variables
// name something usable, or are unset or empty (an empty one names no
// certificates on purpose). The file must exist, be readable and hold a
// PEM certificate; each directory must exist and be searchable (that it
// holds certificates is not checked: listing it is more than a confined
// run may do). Made only when verification has failed, and within what a
// confined run may do: it stats, opens and reads the trust store only.
std::string describe_trust_settings();
