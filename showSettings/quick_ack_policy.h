// SPDX-License-Identifier: Apache-2.0
// The rate policy of the program's TCP stream (beast::basic_stream),
// beneath the hook before its first read (first_read_hook.h): it limits
// nothing and sets TCP_QUICKACK after every write.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Internal to the one file that uses it, as the program's own code is:
// the stream's operations, instantiated for it, are then the program's to
// inline and drop.
namespace {  // NOLINT(cert-dcl59-cpp): showSettings.cpp alone includes it

// Acknowledge what the service sends at once. Right after the TLS 1.3
// handshake the service sends its session tickets, which arrive just after
// our upgrade request has left; having just sent, Linux delays its ACK of
// them by up to 40 ms, and a service that leaves Nagle's algorithm on
// holds its 101 until that ACK comes. TCP_QUICKACK turns the delay off,
// but Linux turns it back on each time we send, so it is set again after
// every write. Beast tells a stream's rate policy of every completed
// write, which makes the policy the one place beneath the TLS and
// WebSocket layers that sees them all; this one limits nothing. Its
// members are Beast's rate policy's, public for first_read_hook to call.
struct quick_ack_policy {
    using socket_type =
        boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    // The connected socket, once there is one.
    socket_type* socket = nullptr;

    static constexpr auto all = std::numeric_limits<std::size_t>::max();
    static std::size_t available_read_bytes() noexcept { return all; }
    static std::size_t available_write_bytes() noexcept { return all; }
    static void transfer_read_bytes(std::size_t) noexcept { }
    static void on_timer() noexcept { }
    void transfer_write_bytes(std::size_t) const noexcept
    {
        int const on = 1;
        if (socket != nullptr && socket->is_open())
            ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
};

}  // namespace
