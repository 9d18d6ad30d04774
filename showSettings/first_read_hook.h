// SPDX-License-Identifier: Apache-2.0
// A rate policy for beast::basic_stream that runs a hook once, just before
// the stream's first read is started, and leaves the rest to the rate
// policy `Next`. Beast asks a stream's rate policy how much it may read
// before each read, beneath the TLS and WebSocket layers: the one place
// that sees the first read coming, once what was written before it (the
// TLS ClientHello) has left.
#pragma once

#include <boost/beast/core/rate_policy.hpp>

#include <cstddef>
#include <utility>

// Internal to the one file that uses it: see quick_ack_policy.h.
namespace {  // NOLINT(cert-dcl59-cpp): showSettings.cpp alone includes it

template <typename Next> class first_read_hook {
public:
    Next next{};

    // Called once, before the first read from the connection is started.
    void (*before_first_read)() noexcept = nullptr;

private:
    friend boost::beast::rate_policy_access;

    std::size_t available_read_bytes() noexcept
    {
        if (auto* const hook = std::exchange(before_first_read, nullptr))
            hook();
        return next.available_read_bytes();
    }
    std::size_t available_write_bytes() noexcept { return next.available_write_bytes(); }
    void transfer_read_bytes(std::size_t n) noexcept { next.transfer_read_bytes(n); }
    void transfer_write_bytes(std::size_t n) noexcept { next.transfer_write_bytes(n); }
    void on_timer() noexcept { next.on_timer(); }
};

}  // namespace
