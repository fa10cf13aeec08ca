// One accepted connection, plain TCP (or a UNIX socket) or TLS over it,
// chosen once when it is accepted: the HTTP and WebSocket sessions read and
// write through this one type either way, so neither is written twice.
#pragma once

#include "net/net.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <memory>
#include <utility>
#include <variant>

namespace pelicorn::console {

/// A connection's byte stream: the plain stream, or TLS over it once
/// start_tls() has been called (before any read or write of its own).
class connection_stream {
public:
    using executor_type = stream_type::executor_type;
    using tls_type = beast::ssl_stream<stream_type>;

    explicit connection_stream(socket_type socket) : stream_(stream_type(std::move(socket))) {}

    /// From here on, bytes go through TLS with this context; the handshake
    /// is the caller's (tls().async_handshake).
    void start_tls(net::ssl::context &context) {
        stream_type plain = std::move(std::get<stream_type>(stream_));
        stream_.emplace<tls_type>(std::move(plain), context);
    }
    /// The TLS layer, or null on a plain connection.
    tls_type *tls() { return std::get_if<tls_type>(&stream_); }

    /// The TCP layer with Beast's timeouts, under TLS if there is any.
    stream_type &plain() {
        if (auto *secure = tls()) {
            return secure->next_layer();
        }
        return std::get<stream_type>(stream_);
    }
    socket_type &socket() { return plain().socket(); }
    executor_type get_executor() { return plain().get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token) {
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers &into) {
                std::visit([&](auto &layer) { layer.async_read_some(into, std::move(handler)); },
                           stream_);
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token) {
        return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers &from) {
                std::visit([&](auto &layer) { layer.async_write_some(from, std::move(handler)); },
                           stream_);
            },
            token, buffers);
    }

    // A WebSocket's end (see closing_op). The server's side is the only one
    // this program plays, and only asynchronously.
    template <class Handler>
    friend void async_teardown(beast::role_type, connection_stream &stream, Handler &&handler) {
        net::async_compose<Handler, void(beast::error_code)>(closing_op(stream), handler,
                                                             stream.socket());
    }

    // Beast's timeouts (the WebSocket's handshake timer) close the socket.
    friend void beast_close_socket(connection_stream &stream) {
        beast::error_code ignored;
        stream.socket().close(ignored);
    }

private:
    /// The server's end of a WebSocket's connection, once the close frames
    /// have been sent: TLS's close_notify when there is TLS, no more writes,
    /// then the peer's bytes are read and dropped until it closes, then the
    /// socket is closed. Closing with the peer's bytes unread would have the
    /// kernel reset the connection, and a peer still sending (a message too
    /// big, say) could lose the close frame that came before; Beast's own
    /// teardown stops reading after the first bytes. A peer that never closes
    /// is the session's to end: its deadlines close the socket, and the read
    /// fails.
    class closing_op {
    public:
        explicit closing_op(connection_stream &stream)
            : stream_(stream), buffer_(std::make_unique<std::array<char, 2048>>()) {}

        template <class Self>
        void operator()(Self &self, beast::error_code ec = {}, std::size_t = 0) {
            beast::error_code ignored;
            switch (step_) {
            case step::start:
                if (auto *secure = stream_.tls()) {
                    step_ = step::tls_closed;
                    secure->async_shutdown(std::move(self));
                    return;
                }
                [[fallthrough]];
            case step::tls_closed: // whether or not the peer answered it
                step_ = step::draining;
                // A failure here (a peer already gone) shows in the read below.
                stream_.socket().shutdown(net::socket_base::shutdown_send, ignored);
                break;
            case step::draining:
                if (ec) {
                    stream_.socket().close(ignored);
                    self.complete(ec == net::error::eof ? beast::error_code{} : ec);
                    return;
                }
            }
            stream_.socket().async_read_some(net::buffer(*buffer_), std::move(self));
        }

    private:
        enum class step { start, tls_closed, draining };
        connection_stream &stream_;
        std::unique_ptr<std::array<char, 2048>> buffer_; ///< stays put as the operation moves
        step step_ = step::start;
    };

    std::variant<stream_type, tls_type> stream_;
};

} // namespace pelicorn::console
