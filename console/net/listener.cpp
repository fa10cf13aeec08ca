/*
 * Opens a TCP or UNIX listening socket as the settings say, and turns each connection it admits
 * into a running http_session. open() has to succeed before run(), since it prepares the acceptor,
 * the TLS context and the descriptor limit that accepting uses. After that one accept is pending
 * at a time: on_accept() describes the peer, asks admit() for a slot, starts the session and
 * accepts again, or waits on a timer after an error. The pending handler holds a shared pointer to
 * the listener, so stop() is needed to end the loop.
 */
#include "net/listener.hpp"

#include "core/address.hpp"
#include "core/printable.hpp"
#include "net/http_session.hpp"
#include "net/tls_context.hpp"
#include "system/host_probe.hpp"
#include "system/log.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelicorn::console {

namespace {

// Whether something accepts connections on the UNIX socket at path.
bool socket_is_live(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is never written, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The result, errno included, is settled before close() could overwrite errno.
    const bool live = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ||
                      errno == EAGAIN; // a full backlog is still a live server
    ::close(fd);
    return live;
}

} // namespace

listener::listener(const serving &parts)
    : parts_(parts), acceptor_(parts.context), retry_(parts.context) {}

listener::~listener() { remove_socket_file(); }

bool listener::open(std::string &error) {
    const settings &config = parts_.config;
    // Made before a socket is opened, so a TLS setting that fails leaves nothing to undo. Without
    // TLS, tls_ stays null, which the sessions take to mean plain HTTP.
    if (config.tls) {
        tls_ = make_tls_context(*config.tls, config.names, error);
        if (!tls_) {
            return false;
        }
    }
    descriptor_limit_ = descriptor_limit();
    return parts_.config.kind == listen_kind::unix_socket ? open_unix(error) : open_tcp(error);
}

bool listener::open_tcp(std::string &error) {
    const settings &config = parts_.config;
    std::optional<socket_address> address;
    if (config.kind == listen_kind::interface_name) {
        address = interface_address(config.listen_on, config.port);
        if (!address) {
            error = config.names("interface") + " " + quoted(config.listen_on) +
                    " is no network interface of this machine with an address: give one that "
                    "`ip address` lists, or an address";
            return false;
        }
    } else {
        address = literal_address(config.listen_on, config.port);
        if (!address) {
            error = "cannot use the address " + config.listen_on;
            return false;
        }
    }
    const stream_protocol::endpoint endpoint(&address->storage, address->length, IPPROTO_TCP);
    beast::error_code ec;
    // Each step runs only if those before it succeeded, so ec holds the first failure and is
    // reported once below.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        // Has to precede bind(): it lets a restarted server take its port again while old
        // connections linger in TIME_WAIT.
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    const std::string where = describe_address(reinterpret_cast<const sockaddr *>(&address->storage),
                                               address->length);
    if (ec) {
        // The system's "Cannot assign requested address" leaves a user guessing.
        const std::string reason = ec == boost::system::errc::address_not_available
                                       ? config.listen_on + " is not an address of this machine"
                                       : ec.message();
        error = "cannot listen on " + where + ": " + reason;
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    // Asked of the system, not taken from the settings: with a configured port of 0 the kernel
    // picks one, and url_ has to show that one.
    const stream_protocol::endpoint local = acceptor_.local_endpoint(ec);
    if (ec) {
        error = "cannot read the listening address: " + ec.message();
        return false;
    }
    sockaddr_storage bound{};
    std::memcpy(&bound, local.data(), std::min<std::size_t>(local.size(), sizeof bound));
    loopback_ = console::is_loopback(reinterpret_cast<const sockaddr *>(&bound), local.size());
    url_ = std::string(tls_ ? "https://" : "http://") +
           describe_address(reinterpret_cast<const sockaddr *>(&bound), local.size()) + "/";
    return true;
}

bool listener::open_unix(std::string &error) {
    const std::string &path = parts_.config.listen_on;
    struct stat info {};
    // lstat() looks at a symbolic link itself, which is no socket, so a link at this path is
    // refused and neither followed nor deleted.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = "cannot listen on unix:" + path + ": a file that is not a socket is there";
            return false;
        }
        // A socket file stays behind when its server dies, and bind() would fail on it, so one
        // that nobody answers on is deleted below.
        if (socket_is_live(path)) {
            error = "cannot listen on unix:" + path +
                    ": address in use (another server accepts connections there)";
            return false;
        }
        ::unlink(path.c_str()); // a stale socket
    }
    unix_ = true;
    const net::local::stream_protocol::endpoint local_endpoint(path);
    const stream_protocol::endpoint endpoint(local_endpoint);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        // bind() creates the file with mode 0777 less the umask: 0777 & ~0177 = 0600. The umask
        // belongs to the whole process, so it is put back right after, whether bind() succeeded or
        // not.
        const mode_t previous = ::umask(0177); // created 0600, never wider
        acceptor_.bind(endpoint, ec);
        ::umask(previous);
    }
    if (!ec) {
        // Set only once bind() has created the file, so that a failed open never removes someone
        // else's. Device and inode are noted to recognise the file later.
        socket_path_ = path;
        if (::lstat(path.c_str(), &info) == 0) {
            socket_device_ = info.st_dev;
            socket_inode_ = info.st_ino;
        }
        ::chmod(path.c_str(), 0600);
        // Last, after the permissions are set: nobody can connect before listen().
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = "cannot listen on unix:" + path + ": " + ec.message();
        beast::error_code ignored;
        acceptor_.close(ignored);
        remove_socket_file();
        return false;
    }
    url_ = "unix:" + path;
    return true;
}

void listener::run() { do_accept(); }

void listener::do_accept() {
    acceptor_.async_accept(beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code ec, socket_type socket) {
    // Returning without another accept ends the loop and drops the handler's hold on the listener.
    if (ec == net::error::operation_aborted || parts_.connections.stopping() || !acceptor_.is_open()) {
        return;
    }
    if (ec) {
        // Out of descriptors and the like: say so (once in a while: it lasts),
        // breathe, go on.
        parts_.repeated_log.log("cannot accept connections", "",
                                  "cannot accept a connection: " + ec.message());
        // Such an error tends to come back at once, and retrying without a pause would spin; 100
        // ms allows at most ten tries a second.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
            // The stop is checked as well as the error, because a timer that has already expired
            // can no longer be cancelled.
            if (!wait_ec && !self->parts_.connections.stopping()) {
                self->do_accept();
            }
        });
        return;
    }
    // A UNIX socket gives no remote address to describe, so its connections share this one fixed
    // peer.
    peer_info peer{"unix", "unix", "", false};
    if (!unix_) {
        beast::error_code error;
        const auto remote = socket.remote_endpoint(error);
        if (!error) {
            const auto *address = reinterpret_cast<const sockaddr *>(remote.data());
            peer.name = describe_address(address, remote.size());
            peer.client = client_key(address, remote.size());
            peer.address = address_text(address, remote.size());
            peer.trusted_proxy = in_blocks(address, remote.size(), parts_.config.trusted_proxies);
            // Keystrokes and their echoes are small writes that must not wait.
            socket.set_option(net::ip::tcp::no_delay(true), error);
            // Not fatal: the connection is served all the same, only perhaps more slowly.
            if (error) {
                parts_.repeated_log.log("socket options", peer.client,
                                        "cannot set TCP_NODELAY on the connection of " +
                                            peer.name + ": " + error.message() +
                                            " (its keystrokes may be echoed late)");
            }
        }
    }
    connection_slot slot;
    // admit() fills slot, and the session then owns it. A refused connection starts no session,
    // but the next accept follows either way.
    if (admit(socket, peer, slot)) {
        std::make_shared<http_session>(std::move(socket), parts_, std::move(peer), std::move(slot),
                                       tls_)
            ->run();
    }
    do_accept();
}

// Counts the connection against its client, or closes it at once (the socket
// is closed when the refused one goes out of scope).
bool listener::admit(socket_type &socket, const peer_info &peer, connection_slot &slot) {
    // Descriptors are handed out lowest first, so every one below the new
    // socket's is open: what is above it is at most what is left.
    const auto number = static_cast<std::size_t>(std::max(socket.native_handle(), 0));
    // With a limit of 1024 and the new socket at 1000, 1024 - 1000 - 1 = 23 are left, 1001 to
    // 1023. A number at or above the limit leaves 0, and a limit of 0 is taken as no limit.
    const std::size_t left = descriptor_limit_ == 0       ? SIZE_MAX
                             : descriptor_limit_ > number ? descriptor_limit_ - number - 1
                                                          : 0;
    connection_counter &counter = parts_.connections_per_client;
    const auto refused = counter.admit(peer.client, left, slot, peer.trusted_proxy);
    if (refused == connection_counter::refusal::none) {
        return true;
    }
    parts_.repeated_log.log("refused connections", peer.client,
                            "refused a connection from " + peer.name + ": " +
                                counter.reason(refused));
    return false;
}

void listener::stop() {
    beast::error_code ignored;
    // Cancelled so that a waiting retry does not start another accept; closing the acceptor ends a
    // pending one with operation_aborted.
    retry_.cancel();
    acceptor_.close(ignored);
    remove_socket_file();
}

void listener::remove_socket_file() {
    if (socket_path_.empty()) {
        return;
    }
    struct stat info {};
    // Only our own socket: someone may have replaced it meanwhile.
    if (::lstat(socket_path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == socket_device_ && info.st_ino == socket_inode_) {
        ::unlink(socket_path_.c_str());
    }
    // Cleared even when the file was not ours, so a second call, such as the destructor's after
    // stop(), returns at once.
    socket_path_.clear();
}

} // namespace pelicorn::console
