// Namespace aliases and the stream types shared by the network layer.
#pragma once

#include "system/asio.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace pelicorn::console {

namespace http = beast::http;
namespace websocket = beast::websocket;

/// One protocol type for TCP and UNIX domain sockets alike.
using stream_protocol = net::generic::stream_protocol;
/// An accepted connection.
using socket_type = stream_protocol::socket;
/// An accepted connection with Beast's timeouts.
using stream_type = beast::basic_stream<stream_protocol>;
/// The listening socket.
using acceptor_type = net::basic_socket_acceptor<stream_protocol>;
/// The request type read by the HTTP session (no body is accepted).
using request_type = http::request<http::empty_body>;

} // namespace pelicorn::console
