// SPDX-License-Identifier: Apache-2.0
// The trust store: where it is, and how the service's chain is verified
// against it. See trust_store.h.

#include "trust_store.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The reason of the first queued OpenSSL error.
std::string openssl_reason()
{
    auto const code = ERR_get_error();
    auto const* const reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unknown error";
}

// Where distributions keep their trust store, for when OpenSSL's
// compiled-in default (Debian's /usr/lib/ssl, in Debian's OpenSSL) does not
// exist, as for the portable executable on another distribution. The first
// that exists wins. The lists follow Go's crypto/x509 and openssl-probe.
constexpr std::array<char const*, 6> bundle_locations{
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",  // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL and its rebuilds
    "/etc/ssl/ca-bundle.pem",  // openSUSE, SLES
    "/etc/ssl/cert.pem",  // Alpine, Arch
    "/etc/pki/tls/cacert.pem",  // OpenELEC
};
constexpr std::array<char const*, 2> directory_locations{
    "/etc/ssl/certs",  // Debian, Ubuntu, openSUSE, Alpine, Arch
    "/etc/pki/tls/certs",  // Fedora, RHEL
};
constexpr auto no_trust_store_text =
    "no trust store found (install the CA certificates, or set SSL_CERT_FILE or SSL_CERT_DIR)";

// The first of the paths that exists, or nullptr.
char const* first_existing(char const* compiled_in, std::span<char const* const> others)
{
    if (::access(compiled_in, F_OK) == 0)
        return compiled_in;
    for (auto const* const path : others)
        if (::access(path, F_OK) == 0)
            return path;
    return nullptr;
}

// The system's certificate bundle and hashed directory, when SSL_CERT_FILE
// and SSL_CERT_DIR do not say: OpenSSL's default where it exists, else the
// first of the usual locations that does; nullptr if there is none.
char const* default_trust_bundle()
{
    return first_existing(X509_get_default_cert_file(), bundle_locations);
}

char const* default_trust_directory()
{
    return first_existing(X509_get_default_cert_dir(), directory_locations);
}

// The value of the variable where it is set (an empty value is used as it
// is), else the system's location, looked for only then; nullopt if there
// is neither.
std::optional<std::string> from_env_or(char const* variable, char const* (*system_location)())
{
    if (auto const* const from_env = secure_getenv(variable))
        return from_env;
    if (auto const* const found = system_location())
        return found;
    return std::nullopt;
}

// The trust store's bundle file and hashed directories as C strings, or
// nullptr where there is none.
char const* trust_bundle_path()
{
    auto const& bundle = find_trust_store().bundle;
    return bundle ? bundle->c_str() : nullptr;
}

char const* trust_directory_path()
{
    auto const& directories = find_trust_store().directories;
    return directories ? directories->c_str() : nullptr;
}

// Add the bundle's certificates to a store. A missing or unreadable bundle
// (some systems keep only the directory) is not an error: its issuers are
// then simply not found, as with OpenSSL's default paths.
void load_bundle(X509_LOOKUP* lookup)
{
    auto const* const bundle = trust_bundle_path();
    if (bundle == nullptr)
        return;
    ERR_set_mark();
    X509_load_cert_crl_file(lookup, bundle, X509_FILETYPE_PEM);
    ERR_pop_to_mark();
}

// Look issuers up in the hashed directory. A directory that cannot be
// used (SSL_CERT_DIR set but empty, say) is ignored, as OpenSSL's default
// paths ignore it.
bool add_directory(X509_STORE* store)
{
    auto* const directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    auto const* const path = trust_directory_path();
    if (directory == nullptr)
        return false;
    if (path == nullptr)
        return true;
    ERR_set_mark();
    X509_LOOKUP_add_dir(directory, path, X509_FILETYPE_PEM);
    ERR_pop_to_mark();
    return true;
}

// Find an issuer in the certificate bundle, reading the bundle on first
// use. The bundle holds every trust anchor of the system, and parsing all
// of them costs more than the rest of a run, so it is read only when the
// hashed directory, asked first, has no certificate of that name.
int find_in_bundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, X509_NAME const* name, X509_OBJECT* found)
{
    if (type != X509_LU_X509)
        return 0;
    auto* const store = X509_LOOKUP_get_store(lookup);
    if (X509_LOOKUP_get_method_data(lookup) == nullptr) {
        X509_LOOKUP_set_method_data(lookup, store);  // mark the bundle as read
        load_bundle(lookup);
    }
    if (X509_STORE_lock(store) != 1)
        return 0;
    auto* const cached = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    auto* const issuer = cached != nullptr ? X509_OBJECT_get0_X509(cached) : nullptr;
    // The caller takes its own reference, as it does for OpenSSL's lookups.
    auto const ok = issuer != nullptr && X509_OBJECT_set1_X509(found, issuer) == 1;
    if (ok)
        X509_free(issuer);
    X509_STORE_unlock(store);
    return ok ? 1 : 0;
}

// Verify the service's chain as OpenSSL's default verify paths would: the
// whole bundle loaded first, the directory asked only for names the bundle
// lacks. The decision, its reason and the chain go to `ctx`.
bool verify_bundle_first(X509_STORE_CTX* ctx)
{
    auto* const store = X509_STORE_new();
    auto* const again = X509_STORE_CTX_new();
    auto* const bundle = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
    auto ok = bundle != nullptr && again != nullptr;
    if (ok) {
        load_bundle(bundle);
        ok = add_directory(store) &&
            X509_STORE_CTX_init(
                again, store, X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)) == 1 &&
            // The same checks: purpose, address, security level, time.
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again), X509_STORE_CTX_get0_param(ctx)) == 1;
    }
    if (ok) {
        ok = X509_verify_cert(again) == 1;
        X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again));
        X509_STORE_CTX_set_error_depth(ctx, X509_STORE_CTX_get_error_depth(again));
        X509_STORE_CTX_set_current_cert(ctx, X509_STORE_CTX_get_current_cert(again));
        X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(again));
    }
    X509_STORE_CTX_free(again);
    X509_STORE_free(store);
    return ok;
}

// Verify the service's chain: first against the directory with the bundle
// read lazily, which is quick; failing that, as OpenSSL's default paths
// would. The first alone would refuse a service whose authority is in the
// bundle when the directory holds another certificate of the same name (a
// previous authority of the service, say), as it then never reads the
// bundle. So a chain is refused only when OpenSSL's default paths refuse
// it too; a failure costs a full read of the bundle.
int verify_certificate(X509_STORE_CTX* ctx, void*)
{
    ERR_set_mark();
    if (X509_verify_cert(ctx) == 1 || verify_bundle_first(ctx)) {
        ERR_pop_to_mark();  // the first attempt's errors, if any, are moot
        return 1;
    }
    ERR_clear_last_mark();
    return 0;
}

// What is said after "no such file" or "no such directory" for a path that
// starts with '~': the shell expands it only unquoted, so "~/ca.pem" in
// quotes names a directory called ~.
std::string unexpanded_home(std::string_view path)
{
    return path.starts_with('~') ? " (the shell did not expand \"~\": leave it unquoted, or write $HOME)"
                                 : "";
}

// What is wrong with the hashed directory at `path`; empty when it can be
// searched, which is all that looking a certificate up in it needs. Its
// "." resolves only then.
std::string directory_problem(std::string const& path)
{
    struct stat status { };
    if (::stat((path + "/.").c_str(), &status) == 0)
        return {};
    if (errno == ENOENT)
        return "no such directory" + unexpanded_home(path);
    if (errno == ENOTDIR)
        return "is not a directory";
    return std::string("cannot be searched: ") + std::generic_category().message(errno);
}

// Whether a character may be shown as it is: not a C0 or C1 control nor
// DEL, which could move the cursor or end the line, nor a bidirectional
// control (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which
// could make the text read in another order than its bytes run.
bool shown_as_is(unsigned long character)
{
    if (character < 0x20 || (character >= 0x7f && character < 0xa0))
        return false;
    return character != 0x200e && character != 0x200f && (character < 0x202a || character > 0x202e) &&
        (character < 0x2066 || character > 0x2069);
}

// `text` in double quotes, kept on one line and unforgeable: valid UTF-8
// that may be shown as it is stays as it is, while each byte of any other
// character, and each byte that is not UTF-8, becomes \xNN; with
// `escape_quotes`, '"' and '\\' are escaped with a backslash. Cut with
// "..." where the text between the quotes would grow longer than `bound`,
// never within a character. OpenSSL's UTF8_getc() decodes; it leaves
// surrogates and code points beyond Unicode's to the caller.
std::string quoted(std::string_view text, bool escape_quotes = true, std::size_t bound = std::string::npos)
{
    std::string out = "\"";
    while (!text.empty()) {
        unsigned long character = 0;
        auto length = UTF8_getc(reinterpret_cast<unsigned char const*>(text.data()),
            static_cast<int>(std::min<std::size_t>(text.size(), 4)), &character);
        auto const valid = length > 0 && character <= 0x10ffff && (character < 0xd800 || character > 0xdfff);
        std::array<char, 17> piece{};  // up to four bytes as \xNN
        if (valid && shown_as_is(character)) {
            auto const at = escape_quotes && (character == '"' || character == '\\') ? 1 : 0;
            piece[0] = '\\';
            text.copy(piece.data() + at, static_cast<std::size_t>(length));
        } else {
            length = valid ? length : 1;  // a control's bytes, or the one byte that is not UTF-8
            for (std::size_t i = 0; i < static_cast<std::size_t>(length); ++i)
                (void)std::snprintf(piece.data() + 4 * i, 5, "\\x%02x", static_cast<unsigned char>(text[i]));
        }
        std::string_view const escaped(piece.data());
        if (out.size() - 1 + escaped.size() > bound) {
            out += "...";
            break;
        }
        out += escaped;
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    return out + '"';
}

// How long an issuer's name may grow, escaped, in the log line.
constexpr std::size_t name_bound = 256;

// A name in RFC 2253's order ("CN=Example CA,O=Example"), each value's
// special characters escaped as RFC 2253 escapes them ("CN=A\\,O=B" is one
// attribute) and its text as UTF-8, BMPString and UniversalString
// converted: OpenSSL's own printing, but for its escaping of controls and
// of bytes beyond ASCII (RFC 2253's \0A, \D0), which would make a name in
// another script unreadable; quoted() escapes those instead, without
// escaping again the quotes and backslashes escaped here. OpenSSL reads
// no certificate whose UTF8String is not UTF-8 or whose BMPString or
// UniversalString is of a wrong length, so the conversion cannot fail;
// the bytes of other types are given as they are. nullopt where OpenSSL
// runs out of memory.
std::optional<std::string> printed_name(X509_NAME const* name)
{
    auto* const text = BIO_new(BIO_s_mem());
    if (text == nullptr)
        return std::nullopt;
    constexpr auto flags = XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DN_REV | XN_FLAG_FN_SN | ASN1_STRFLGS_ESC_2253 |
        ASN1_STRFLGS_UTF8_CONVERT;
    std::optional<std::string> printed;
    if (X509_NAME_print_ex(text, name, 0, flags) >= 0) {
        char* data = nullptr;
        auto const size = BIO_get_mem_data(text, &data);
        printed.emplace(data, static_cast<std::size_t>(std::max(size, 0L)));
    }
    BIO_free(text);
    return printed;
}

// How many of the CAs a trust setting holds are named, where it lacks the
// issuer, and how long each name may grow.
constexpr int held_names_shown = 3;
constexpr std::size_t held_name_bound = 96;

// The CAs a trust setting holds, as named where it lacks the issuer of
// `last`, the last certificate of the chain as far as it was built.
struct held_authorities {
    int count = 0;
    int shown = 0;
    bool of_issuers_name = false;
    bool holds_issuer = false;
    std::string names;

    void note(X509* authority, X509* last)
    {
        ++count;
        auto const* const subject = X509_get_subject_name(authority);
        if (last != nullptr && X509_NAME_cmp(subject, X509_get_issuer_name(last)) == 0) {
            // Another setting's CA of the same name may have been taken
            // first: then this one does not lack the issuer.
            (X509_check_issued(authority, last) == X509_V_OK ? holds_issuer : of_issuers_name) = true;
            return;
        }
        auto const name = shown < held_names_shown ? printed_name(subject) : std::nullopt;
        if (!name)
            return;
        names += (names.empty() ? "" : ", ") + quoted(*name, false, held_name_bound);
        ++shown;
    }

    // What follows the setting, for an issuer not found: nothing where it
    // holds the issuer; that it holds a CA of the issuer's name (the
    // service's previous CA, say), but not the issuer; or what it holds
    // instead.
    [[nodiscard]] std::string told() const
    {
        if (holds_issuer || count == 0)
            return "";
        if (of_issuers_name)
            return " holds a CA of this name, but not the one that issued it";
        return " holds " + names + (count > shown ? " and " + std::to_string(count - shown) + " more" : "") +
            ", not this issuer";
    }
};

// The PEM entries of the file at `path`, read as OpenSSL's file lookup
// reads them (nothing from a file it cannot parse whole), each given to
// `each`; false where it cannot be opened (errno says why).
template <typename Each> bool for_each_pem_entry(char const* path, Each each)
{
    auto const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto* const file = BIO_new_fd(fd, BIO_CLOSE);
    if (file == nullptr) {
        ::close(fd);
        return true;  // out of memory: nothing to tell
    }
    ERR_set_mark();
    auto* const entries = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
    ERR_pop_to_mark();
    BIO_free(file);
    for (auto i = 0; entries != nullptr && i < sk_X509_INFO_num(entries); ++i)
        each(sk_X509_INFO_value(entries, i)->x509);
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    return true;
}

// What is wrong with the bundle file at `path`, as OpenSSL would read it,
// as ": problem"; where it holds CAs but none is `issuer` (the name of the
// issuer not found, if known), what it holds instead; else empty.
std::string bundle_note(std::string const& path, X509* last)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR
            ? ": no such file" + unexpanded_home(path)
            : std::string(": cannot be read: ") + std::generic_category().message(errno);
    if (S_ISDIR(status.st_mode))
        return ": is a directory, not a file";
    auto certificates = 0;
    held_authorities held;
    auto const opened = for_each_pem_entry(path.c_str(), [&](X509* certificate) {
        certificates += certificate != nullptr ? 1 : 0;
        if (certificate != nullptr && X509_check_ca(certificate) != 0)
            held.note(certificate, last);
    });
    if (!opened)
        return std::string(": cannot be read: ") + std::generic_category().message(errno);
    if (certificates == 0)
        return ": holds no PEM certificate";
    // Its certificates can then issue nothing: the service's own, say.
    if (held.count == 0)
        return ": holds a server's certificate, not a CA's";
    return held.told();
}

// The last certificate of the chain as far as it was built: the one whose
// issuer was not found, or the root that is not trusted; nullptr where
// there is none.
X509* last_of_chain(SSL const* tls)
{
    auto* const chain = SSL_get0_verified_chain(tls);
    auto const length = chain != nullptr ? sk_X509_num(chain) : 0;
    return length > 0 ? sk_X509_value(chain, length - 1) : nullptr;
}

// The listings of SSL_CERT_DIR's first directories (trust_store.h).
std::array<directory_listing, 8> directory_listings;

// A name openssl rehash links: one ending in .pem, .crt, .cer or .crl,
// in either case.
bool is_rehashable_name(std::string_view name)
{
    if (name.size() < 5 || name[name.size() - 4] != '.')
        return false;
    std::array<char, 3> suffix{};
    for (std::size_t i = 0; i < suffix.size(); ++i)
        suffix[i] = static_cast<char>(name[name.size() - 3 + i] | 0x20);  // ASCII lower case
    std::string_view const lower(suffix.data(), suffix.size());
    return lower == "pem" || lower == "crt" || lower == "cer" || lower == "crl";
}

// List the directory at `path` into `listing`. Read with getdents64()
// into a buffer here, not with opendir(), whose buffer comes from malloc:
// it may run on the thread that makes the confined run's rules, which
// allocates nothing.
void list_directory(char const* path, directory_listing& listing) noexcept
{
    auto const fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    alignas(dirent64) std::array<char, std::size_t{16} * 1024> entries;
    for (;;) {
        auto const filled = ::getdents64(fd, entries.data(), entries.size());
        if (filled <= 0) {
            listing.listed = filled == 0;
            break;
        }
        for (auto offset = 0L; offset < filled;) {
            dirent64 entry_header;
            std::memcpy(&entry_header, entries.data() + offset, offsetof(dirent64, d_name));
            note_listed_name(listing, entries.data() + offset + offsetof(dirent64, d_name));
            offset += entry_header.d_reclen;
        }
    }
    ::close(fd);
}

// The listing of the index-th directory of SSL_CERT_DIR, listed now in a
// build without confinement; nullptr where there is none.
directory_listing const* listed_directory(std::string_view directory, std::size_t index)
{
    auto* const listing = listing_of_directory(index);
#if !SHOWSETTINGS_CONFINEMENT
    if (listing != nullptr && !listing->listed)
        list_directory(std::string(directory).c_str(), *listing);
#else
    (void)directory;
#endif
    return listing != nullptr && listing->listed ? listing : nullptr;
}

// What is wrong with the index-th directory of SSL_CERT_DIR beyond
// directory_problem(): that it holds certificate files, but none under a
// name OpenSSL looks for. Empty where it is not, or not known.
std::string rehash_problem(std::string_view directory, std::size_t index)
{
    auto const* const listing = listed_directory(directory, index);
    if (listing == nullptr || !listing->rehashable || listing->hashed)
        return {};
    return "not rehashed: run openssl rehash " + quoted(directory);
}

// Note in `held` the CAs that the index-th directory of SSL_CERT_DIR holds
// under hashed names, as far as its listing tells, for an issuer it
// lacks: a CA of the issuer's name, looked up as OpenSSL looks it up
// (HASH.0, HASH.1 and on), or else the first few it listed, and how many
// more there are.
void note_directory_holdings(
    std::string_view directory, std::size_t index, X509* last, held_authorities& held)
{
    auto const* const listing = listed_directory(directory, index);
    if (listing == nullptr)
        return;
    auto const read = [&](char const* name) {
        auto const path = std::string(directory) + "/" + name;
        return for_each_pem_entry(path.c_str(), [&](X509* certificate) {
            if (certificate != nullptr && X509_check_ca(certificate) != 0)
                held.note(certificate, last);
        });
    };
    auto ok = 0;
    auto const hash = X509_NAME_hash_ex(X509_get_issuer_name(last), nullptr, nullptr, &ok);
    for (std::size_t n = 0; ok == 1 && n < listing->certificates; ++n) {
        std::array<char, 32> name{};
        (void)std::snprintf(name.data(), name.size(), "%08lx.%zu", hash, n);
        if (!read(name.data()))
            break;
    }
    if (held.of_issuers_name || held.holds_issuer)
        return;
    auto const first = std::min(listing->certificates, listing->first.size());
    for (std::size_t i = 0; i < first; ++i)
        if (listing->first[i][0] != '\0')
            (void)read(listing->first[i].data());
    held.count += static_cast<int>(listing->certificates - first);
}

}  // namespace

// The trust store: the system's bundle file and hashed directory, or
// whatever SSL_CERT_FILE and SSL_CERT_DIR name instead. An empty value is
// used as it is, and SSL_CERT_DIR may list several directories separated
// by ':', as OpenSSL's own default paths take them. Copied, as the bundle
// is read during the handshake, after the environment is wiped.
trust_store_locations const& find_trust_store()
{
    static auto const found = trust_store_locations{
        .bundle = from_env_or(X509_get_default_cert_file_env(), default_trust_bundle),
        .directories = from_env_or(X509_get_default_cert_dir_env(), default_trust_directory),
        .bundle_from_variable = secure_getenv(X509_get_default_cert_file_env()) != nullptr,
        .directories_from_variable = secure_getenv(X509_get_default_cert_dir_env()) != nullptr,
    };
    return found;
}

// Trust the same anchors as OpenSSL's default verify paths (the hashed
// directory and the bundle file, SSL_CERT_DIR and SSL_CERT_FILE honoured),
// with the bundle read only when the directory cannot serve. OpenSSL's own
// default reads the whole bundle up front on every run. Where OpenSSL's
// default paths do not exist, the usual locations are searched instead;
// with no trust store at all the run ends here, saying so.
std::optional<std::string> load_trust_anchors(SSL_CTX* ctx)
{
    if (trust_bundle_path() == nullptr && trust_directory_path() == nullptr)
        return no_trust_store_text;

    auto* const store = SSL_CTX_get_cert_store(ctx);
    if (!add_directory(store))
        return openssl_reason();

    static auto* const bundle_method = [] {
        auto* const method = X509_LOOKUP_meth_new("lazily read certificate bundle");
        if (method != nullptr)
            X509_LOOKUP_meth_set_get_by_subject(method, find_in_bundle);
        return method;
    }();
    if (bundle_method == nullptr || X509_STORE_add_lookup(store, bundle_method) == nullptr)
        return openssl_reason();
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, nullptr);
    return std::nullopt;
}

void list_trust_directories() noexcept
{
    auto const& store = find_trust_store();
    if (!store.directories)
        return;
    std::size_t index = 0;
    for_each_directory(*store.directories, [&index](std::string_view listed) {
        auto* const listing = listing_of_directory(index++);
        std::array<char, PATH_MAX> directory{};
        if (listing == nullptr || listed.size() >= directory.size())
            return;  // beyond the listings kept, or longer than any path
        *std::copy(listed.begin(), listed.end(), directory.begin()) = '\0';
        list_directory(directory.data(), *listing);
    });
}

bool is_hashed_name(std::string_view name) noexcept
{
    auto const hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto const digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() < 10 || !std::all_of(name.begin(), name.begin() + 8, hex) || name[8] != '.')
        return false;
    auto number = name.substr(9);
    if (number.front() == 'r')
        number.remove_prefix(1);
    return !number.empty() && std::all_of(number.begin(), number.end(), digit);
}

directory_listing* listing_of_directory(std::size_t index) noexcept
{
    if (!find_trust_store().directories_from_variable || index >= directory_listings.size())
        return nullptr;
    return &directory_listings[index];
}

void note_listed_name(directory_listing& listing, std::string_view name) noexcept
{
    if (is_hashed_name(name)) {
        listing.hashed = true;
        if (name[9] == 'r')
            return;  // a revocation list
        if (listing.certificates < listing.first.size() && name.size() < listing.first[0].size())
            name.copy(listing.first[listing.certificates].data(), name.size());
        ++listing.certificates;
    } else if (is_rehashable_name(name)) {
        listing.rehashable = true;
    }
}

// Each problem as "; VARIABLE="value": what is wrong", a directory of a
// list named before its problem. Only set variables are looked at; the
// system's own locations are not the user's to fix here.
std::string describe_trust_settings(SSL const* tls)
{
    auto const& store = find_trust_store();
    auto* const last = last_of_chain(tls);
    auto const* const file_variable = X509_get_default_cert_file_env();
    auto const* const directory_variable = X509_get_default_cert_dir_env();
    std::string told;
    if (store.bundle_from_variable && store.bundle) {
        if (store.bundle->empty())
            told += std::string("; ") + file_variable + "=\"\": names nothing, so no bundle is read";
        else if (auto const note = bundle_note(*store.bundle, last); !note.empty())
            told += std::string("; ") + file_variable + "=" + quoted(*store.bundle) + note;
    }
    if (!store.directories_from_variable || !store.directories)
        return told;
    auto const& list = *store.directories;
    // Empty, or only separators: OpenSSL skips empty entries.
    if (list.find_first_not_of(':') == std::string::npos)
        return told + "; " + directory_variable + "=" + quoted(list) +
            ": names nothing, so no directory is read";
    // The list is quoted once; in a list of several, each directory at
    // fault is named before its problem. What the usable ones hold
    // follows, where they lack the issuer.
    auto const several = list.find(':') != std::string::npos;
    std::string problems;
    held_authorities held;
    std::size_t index = 0;
    for_each_directory(list, [&](std::string_view directory) {
        auto problem = directory_problem(std::string(directory));
        if (problem.empty())
            problem = rehash_problem(directory, index);
        if (problem.empty() && last != nullptr)
            note_directory_holdings(directory, index, last, held);
        ++index;
        if (!problem.empty())
            problems += (problems.empty() ? "" : ", ") + (several ? quoted(directory) + ": " : "") + problem;
    });
    auto const holdings = held.told();
    if (!problems.empty())
        told += std::string("; ") + directory_variable + "=" + quoted(list) + ": " + problems +
            (holdings.empty() ? "" : "; it" + holdings);
    else if (!holdings.empty())
        told += std::string("; ") + directory_variable + "=" + quoted(list) + holdings;
    return told;
}

bool trust_store_decided(long verdict) noexcept
{
    return verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

std::optional<std::string> describe_missing_issuer(SSL const* tls, long verdict)
{
    auto const self_signed = verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    if (!self_signed && !trust_store_decided(verdict))
        return "";
    auto const* const last = last_of_chain(tls);
    if (last == nullptr)
        return "";
    // The chain of a certificate that signed itself is that certificate.
    if (self_signed) {
        auto const name = printed_name(X509_get_subject_name(last));
        if (!name)
            return std::nullopt;
        return "; certificate " + quoted(*name, false, name_bound) + " is not in the trust store";
    }
    auto const* const issuer = X509_get_issuer_name(last);
    auto const name = printed_name(issuer);
    if (!name)
        return std::nullopt;
    auto const self_issued = X509_NAME_cmp(X509_get_subject_name(last), issuer) == 0;
    return "; issuer " + quoted(*name, false, name_bound) + " is not in the trust store" +
        (self_issued ? "" : "; the service did not send it, as it should if it is an intermediate CA");
}
