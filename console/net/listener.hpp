// The listening socket (TCP or UNIX domain) and the accept loop.
#pragma once

#include "core/admission.hpp"
#include "core/connection_counter.hpp"
#include "net/net.hpp"
#include "net/serving.hpp"

#include <boost/asio/ssl/context.hpp>

#include <sys/types.h>

#include <memory>
#include <string>

namespace pelicorn::console {

/// Accepts connections and hands each to a new HTTP session.
class listener : public std::enable_shared_from_this<listener> {
public:
    explicit listener(const serving &parts);
    ~listener();
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    /// Opens, binds and listens; false with a message (no prefix) on failure.
    bool open(std::string &error);
    /// Starts accepting.
    void run();
    /// Stops accepting, closes the socket and removes a UNIX socket file.
    void stop();
    /// "http://HOST:PORT/" (https with TLS) or "unix:PATH", for the log line.
    const std::string &url() const { return url_; }
    /// True when bound to a loopback address.
    bool is_loopback() const { return loopback_; }

private:
    bool open_tcp(std::string &error);
    bool open_unix(std::string &error);
    void do_accept();
    void on_accept(beast::error_code ec, socket_type socket);
    void remove_socket_file();
    bool admit(socket_type &socket, const peer_info &peer, connection_slot &slot);

    const serving &parts_;      ///< the console this listener serves
    acceptor_type acceptor_;    ///< the listening socket
    net::steady_timer retry_;   ///< a pause after a failed accept (e.g. EMFILE)
    std::shared_ptr<net::ssl::context> tls_; ///< set: connections speak TLS
    std::string url_;           ///< where we listen, for the log
    bool loopback_ = false;     ///< bound to a loopback address
    bool unix_ = false;         ///< a UNIX domain socket
    std::string socket_path_;   ///< the UNIX socket's path
    dev_t socket_device_ = 0;   ///< the socket file we created (device)
    ino_t socket_inode_ = 0;    ///< the socket file we created (inode)
    std::size_t descriptor_limit_ = 0; ///< the process's descriptor limit (0: none known)
};

} // namespace pelicorn::console
