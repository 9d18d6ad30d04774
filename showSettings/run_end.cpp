// SPDX-License-Identifier: Apache-2.0
// How a run ends (run_end.h): the log line, the failure handlers, and
// telling a want of memory from OpenSSL's other reasons.

#include "run_end.h"

#include "trust_store.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>

#include <unistd.h>

namespace {

// The length of `text` without the UTF-8 character that a cut left
// incomplete at its end, if any: a cut line stays readable text. A byte
// that is not UTF-8 is left as it is.
std::size_t character_boundary(std::string_view text)
{
    auto start = text.size();
    while (
        start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80)
        --start;
    if (start == 0)
        return text.size();
    auto const lead = static_cast<unsigned char>(text[start - 1]);
    std::size_t const length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return text.size() - (start - 1) < length ? start - 1 : text.size();
}

}  // namespace

// The line is put together on the stack, so that a run out of memory can
// still say so, and written in one write, so that lines from concurrent
// runs never interleave.
void log_line(std::string_view step, std::string_view reason)
{
    std::array<char, 4096> line;
    auto const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    auto size = std::strftime(line.data(), line.size(), "%Y/%m/%d %H:%M:%S ", &local);
    auto cut = false;
    for (auto const part : {step, reason}) {
        auto const copied = part.copy(line.data() + size, line.size() - 1 - size);
        cut = cut || copied < part.size();
        size += copied;
    }
    if (cut)
        size = character_boundary(std::string_view(line.data(), size));
    if (line[size - 1] != '\n')
        line[size++] = '\n';

    // Nothing sensible is left to do if standard error is gone.
    std::string_view rest(line.data(), size);
    while (!rest.empty()) {
        auto const written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void fatal(std::string_view step, std::string_view reason)
{
    log_line(step, reason);
    std::_Exit(EXIT_FAILURE);
}

void end_run(std::string_view reason) noexcept
{
    if (sent)
        std::_Exit(EXIT_SUCCESS);
    fatal(current_step, reason);
}

namespace {

// Whether one of OpenSSL's allocations has failed. OpenSSL does not
// always say so: it may go on, crippled, and fail later in another way,
// which it reports instead ("internal error", a certificate's "key too
// weak", a digest "too weak" it could not look up). OpenSSL allocates
// through the functions below, which note it.
bool openssl_allocation_failed = false;

// Whether OpenSSL is starting up. Each part of its start-up runs once,
// and newer OpenSSL (Debian 13's 3.5) reports a failed allocation through
// its error queue, which starts up the queue and its texts: where that is
// the part already running, the process waits on itself for ever. So
// while OpenSSL starts up, a failed allocation ends the run at once.
bool openssl_starting = false;

void note_openssl_allocation_failure() noexcept
{
    if (openssl_starting)
        end_run(out_of_memory);
    openssl_allocation_failed = true;
}

void* openssl_malloc(std::size_t size, char const*, int)
{
    auto* const block = std::malloc(size);
    if (block == nullptr)
        note_openssl_allocation_failure();
    return block;
}

void* openssl_realloc(void* block, std::size_t size, char const*, int)
{
    auto* const moved = std::realloc(block, size);
    if (moved == nullptr && size != 0)
        note_openssl_allocation_failure();
    return moved;
}

void openssl_free(void* block, char const*, int)
{
    std::free(block);
}

// Whether an OpenSSL error is an allocation failure: OpenSSL's own, or
// the C library's for a file OpenSSL opens.
bool names_allocation_failure(unsigned long code)
{
    if (ERR_SYSTEM_ERROR(code))
        return ERR_GET_REASON(code) == ENOMEM;
    return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

// A run out of memory ends with its line, wherever the allocation fails:
// operator new calls the new handler below rather than throw
// std::bad_alloc, which Asio could not always take (Boost 1.74 starts an
// operation in a noexcept function). OpenSSL allocates with malloc and
// reports a failure as its own (openssl_out_of_memory()). An exception
// that nothing can take ends the run with its line too, at once, before
// any unwinding. Both are in place before any static object is made: one
// of Asio's allocates. Asio's TLS support (asio::ssl::context, which
// Beast's TLS stream must be given) makes sure that its start-up object
// exists before main, and that object allocates twice. The program cannot
// do without it: Beast's stream takes no TLS context of OpenSSL's own.
[[gnu::constructor(101)]] void set_failure_handlers()
{
    std::set_new_handler([] { end_run(out_of_memory); });
    std::set_terminate([] { end_run(current_reason()); });
}

}  // namespace

void track_openssl_allocations()
{
    CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free);
}

bool start_openssl(int (*init)(std::uint64_t, OPENSSL_INIT_SETTINGS const*), std::uint64_t options)
{
    openssl_starting = true;
    auto const started = init(options, nullptr) == 1;
    openssl_starting = false;
    return started;
}

bool openssl_out_of_memory()
{
    auto found = openssl_allocation_failed;
    while (auto const code = ERR_get_error())
        found = found || names_allocation_failure(code);
    return found;
}

// Rethrown with `throw;`, which, unlike std::rethrow_exception, allocates
// nothing.
std::string_view current_reason() noexcept
{
    if (!std::current_exception())
        return "unexpected error";
    try {
        throw;
    } catch (std::bad_alloc const&) {
        return out_of_memory;
    } catch (std::exception const& e) {
        // Asio throws OpenSSL's reason where it cannot set up a connection.
        return openssl_out_of_memory() ? out_of_memory : std::string_view(e.what());
    } catch (...) {
        return "unexpected error";
    }
}

std::string describe(boost::system::error_code const& ec)
{
    if (ec == boost::beast::error::timeout)
        return "timed out after " + std::to_string(step_limit.count()) + "s";
    return ec.message();
}

// Out of memory wherever OpenSSL ran short, as whatever else fails then
// may follow from that. For a certificate that did not verify, OpenSSL's
// verdict, as the handshake's own error only says "certificate verify
// failed", followed, where the trust store decided (an issuer was not
// found in it), by what is wrong with the trust store that SSL_CERT_FILE
// and SSL_CERT_DIR name, if anything, and the issuer's name. An expired
// certificate or one for another address is refused whatever the trust
// store holds: a note on it would lead away from the fix.
std::string describe_tls(boost::system::error_code const& ec, SSL const* tls)
{
    auto const tls_error = ec.category() == boost::asio::error::get_ssl_category();
    // Asio takes the first error of OpenSSL's queue into ec.
    auto const failed_allocation = tls_error && names_allocation_failure(ec.value());
    auto const verdict = SSL_get_verify_result(tls);
    if (openssl_out_of_memory() || failed_allocation || verdict == X509_V_ERR_OUT_OF_MEM)
        return std::string(out_of_memory);
    if (tls_error && verdict != X509_V_OK) {
        // Reading the trust settings can run OpenSSL short in turn: then
        // nothing sure can be said of them, but the verdict stands.
        std::string settings;
        if (trust_store_decided(verdict))
            settings = describe_trust_settings(tls);
        if (openssl_out_of_memory())
            settings.clear();
        // Without its name, the line would not say what it says it does.
        auto const issuer = describe_missing_issuer(tls, verdict);
        if (!issuer)
            return std::string(out_of_memory);
        // The issuer first: it is what to fix, and a long list of settings
        // may be cut.
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict) + *issuer +
            settings;
    }
    return describe(ec);
}

// With the fixed arguments the program gives OpenSSL's set-up calls, only
// a want of memory makes them fail, and it can take the memory for the
// error with it: so no queued error means out of memory too.
std::string openssl_reason()
{
    auto const code = ERR_peek_error();
    auto const* const reason = ERR_reason_error_string(code);
    if (openssl_out_of_memory() || code == 0)
        return std::string(out_of_memory);
    return reason != nullptr ? reason : "unknown error";
}
