// The names the I/O layers use for Asio and Beast's core: the loop, timers,
// descriptors, error codes. The network layer adds its stream types
// (net/net.hpp).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace pelicorn::console {

namespace net = boost::asio;
namespace beast = boost::beast;

} // namespace pelicorn::console
