/*
 * Carries one client's messages to a process and the process's output back, as chains of
 * asynchronous operations. Reads loop through do_read and on_read; writes drain queue_ through
 * send, do_write and on_write; a requested close waits in close_ until that queue is empty.
 * Pending reads, writes and closes hold a shared_ptr to the session, so it is destroyed when the
 * last of them lets go. run comes first, on an object a shared_ptr already owns.
 */
#include "websocket_session.hpp"

#include "log.hpp"
#include "protocol.hpp"

namespace pelicorn::console {

websocket_session::websocket_session(socket_type socket, server &owner, std::string peer)
    : ws_(std::move(socket)), owner_(owner), peer_(std::move(peer)),
      stop_deadline_(owner.context()) {}

// The flags tell how far on_accept got, so a refused or failed client undoes only what was really
// begun for it.
websocket_session::~websocket_session() {
    owner_.leave(this);
    if (process_) {
        process_->hang_up();
    }
    if (connected_) {
        log_line("client " + peer_ + " left");
    }
    if (claimed_) {
        owner_.session_ended();
    }
}

void websocket_session::run(request_type request) {
    owner_.join(this, weak_from_this());
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = handshake_timeout;
    timeout.idle_timeout = idle_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    // The decorator edits the handshake response, so it has to be in place before async_accept.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &response) { response.set(http::field::server, "pelicorn"); }));
    // A longer message fails the read with message_too_big, which on_read logs.
    ws_.read_message_max(protocol::max_message);
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(request,
                     beast::bind_front_handler(&websocket_session::on_accept, shared_from_this()));
}

void websocket_session::on_accept(beast::error_code ec) {
    if (ec) {
        log_line("WebSocket handshake with " + peer_ + " failed: " + ec.message());
        return;
    }
    if (owner_.stopping()) {
        close_after_writes(websocket::close_code::normal, "the server is stopping");
        return;
    }
    if (!owner_.claim_session()) {
        log_line("refused WebSocket from " + peer_ + ": the single session is in use");
        close_after_writes(websocket::close_code::policy_error, busy_reason);
        do_read(); // reads the client's close reply
        return;
    }
    // Set before the spawn, so that a once-console whose command cannot start still reports
    // session_ended from the destructor.
    claimed_ = owner_.config().once;
    try {
        process_ = pty_process::spawn(owner_.context(), owner_.config(), weak_from_this());
    } catch (const std::exception &e) {
        log_line("cannot start the command for " + peer_ + ": " + e.what());
        close_after_writes(websocket::close_code::internal_error, "cannot start the command");
        do_read();
        return;
    }
    connected_ = true;
    log_line("client " + peer_ + " connected: running " + owner_.config().argv.front() +
             " (pid " + std::to_string(process_->pid()) + ")");
    send(protocol::encode_hello(owner_.config().writable, owner_.title()));
    do_read();
}

void websocket_session::stop() {
    // A stop should not wait the full handshake timeout for a silent client.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = server::stop_close_timeout;
    timeout.idle_timeout = idle_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    // Drop what is queued but not in flight: the command's output is moot now.
    if (queue_.size() > 1) {
        // The front message is the buffer of a running async_write and must outlive it. With three
        // queued, the last two go while writing, and all three otherwise.
        queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
    } else if (!writing_) {
        queue_.clear();
    }
    if (process_) {
        process_->hang_up();
    }
    close_after_writes(websocket::close_code::normal, "the server is stopping");
    // A paused session has no read pending; this starts one and gives up paused_hold_, which would
    // otherwise keep the session alive.
    resume_reading();
    // A client that stopped reading can hold a write, and so the close, back
    // for ever: past the deadline the socket is simply closed.
    stop_deadline_.expires_after(server::stop_close_timeout + std::chrono::seconds(1));
    // Only a weak_ptr is captured, so waiting for the deadline does not prolong the life of a
    // session that closed in time.
    stop_deadline_.async_wait(
        [weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock()) {
                self->on_stop_deadline(ec);
            }
        });
}

void websocket_session::on_stop_deadline(beast::error_code ec) {
    // An error means the wait was cancelled, not that the deadline passed.
    if (ec) {
        return;
    }
    beast::error_code ignored;
    // Closing the socket makes the pending operations complete with errors, and their handlers
    // then release the session.
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

void websocket_session::do_read() {
    // A Beast stream takes one read at a time. The check lets callers ask for a read without
    // knowing whether one is pending.
    if (reading_ || read_paused_) {
        return;
    }
    reading_ = true;
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
}

void websocket_session::on_read(beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
        if (ec == websocket::error::message_too_big) {
            log_line("closed " + peer_ + ": message too big");
        } else if (ec == beast::error::timeout) {
            log_line("closed " + peer_ + (close_ ? ": no reply to the close in time"
                                                 : ": no answer to keep-alive pings"));
        }
        // Anything else: the client closed or went away, or we are closing.
        return;
    }
    // Messages that arrive after a close was requested are dropped unhandled, but reading goes on.
    if (closing_ || close_) {
        buffer_.consume(buffer_.size());
        do_read(); // wait for the client's close frame
        return;
    }
    if (!ws_.got_binary()) {
        buffer_.consume(buffer_.size());
        log_line("closed " + peer_ + ": a text message");
        close_after_writes(websocket::close_code::unknown_data,
                           "text messages are not part of the protocol");
        do_read();
        return;
    }
    handle_message();
    // handle_message looks at the bytes in place, so they are consumed only afterwards. Left in
    // the buffer, they would become the start of the next message.
    buffer_.consume(buffer_.size());
    // The limit itself still passes: a backlog of 262,144 bytes reads on, 262,145 pauses.
    if (process_ && process_->input_backlog() > input_backlog_limit) {
        // Resumed by on_input_drained. No operation of ours is pending now,
        // so hold ourselves until then.
        read_paused_ = true;
        paused_hold_ = shared_from_this();
        update_output_gate();
        return;
    }
    do_read();
}

void websocket_session::handle_message() {
    const auto data = buffer_.cdata();
    const std::string_view frame(static_cast<const char *>(data.data()), data.size());
    const protocol::client_message message = protocol::decode_client_message(frame);
    if (const auto *input = std::get_if<protocol::input>(&message)) {
        // Input to a read-only console is ignored without closing the connection.
        if (owner_.config().writable && process_) {
            process_->write(input->data);
        }
    } else if (const auto *size = std::get_if<protocol::resize>(&message)) {
        if (process_) {
            process_->resize(size->columns, size->rows);
        }
    } else if (const auto *ack = std::get_if<protocol::ack>(&message)) {
        // Clamped because the count is unsigned and the client chooses the number: 500
        // acknowledged with 300 outstanding gives 0 instead of wrapping round.
        unacknowledged_ -= std::min<std::size_t>(unacknowledged_, ack->bytes);
        update_output_gate();
    } else if (const auto *bad = std::get_if<protocol::invalid>(&message)) {
        log_line("closed " + peer_ + ": " + std::string(bad->reason));
        close_after_writes(static_cast<websocket::close_code>(bad->code), bad->reason);
    }
}

void websocket_session::on_output(std::string_view data) {
    if (close_) {
        return;
    }
    // Coalesce with an output message still waiting in the queue.
    const std::size_t first_waiting = writing_ ? 1 : 0;
    // Only a message that is not in flight may grow, since appending could move the bytes
    // async_write is sending. It must also be an output message, and stay within one type byte
    // plus read_chunk bytes of data.
    if (queue_.size() > first_waiting && !queue_.back().empty() &&
        queue_.back().front() == static_cast<char>(protocol::server_type::output) &&
        queue_.back().size() + data.size() <= 1 + pty_process::read_chunk) {
        protocol::append_output(queue_.back(), data);
    } else {
        send(protocol::encode_output(data));
    }
    // Counts the data without the type byte, whether it was appended or queued anew.
    unacknowledged_ += data.size();
    update_output_gate();
}

bool websocket_session::output_allowed() const {
    // While reading the client is paused for its input to drain, its
    // acknowledgements cannot arrive; waiting for them would stall a paste
    // whose echo fills the terminal. The socket's own backpressure bounds
    // the output then: one message in flight and one being filled.
    if (read_paused_) {
        return queue_.size() < 2;
    }
    // Two thresholds keep the gate from flapping: output stops on reaching the high watermark and
    // starts again only below the low one.
    return unacknowledged_ <
           (output_paused_ ? protocol::low_watermark : protocol::high_watermark);
}

// Calls pause or resume only when the answer changes. To be called after any change to what
// output_allowed reads: unacknowledged_, read_paused_ or the queue's length.
void websocket_session::update_output_gate() {
    if (!process_) {
        return;
    }
    const bool allowed = output_allowed();
    if (allowed && output_paused_) {
        output_paused_ = false;
        process_->resume();
    } else if (!allowed && !output_paused_) {
        output_paused_ = true;
        process_->pause();
    }
}

// The exit message is queued before the close is requested, so the client gets the remaining
// output, then the status, then the close frame. If a close was already requested, the status is
// not sent.
void websocket_session::on_finished(int status) {
    if (close_) {
        return;
    }
    send(protocol::encode_exit(status));
    close_after_writes(websocket::close_code::normal, "the command exited");
    resume_reading();
}

void websocket_session::on_input_drained() { resume_reading(); }

void websocket_session::resume_reading() {
    if (!read_paused_) {
        return;
    }
    // Held in a local until the end, as paused_hold_ may be the last owner; do_read then takes its
    // own reference. read_paused_ must be cleared first, because both calls below depend on it.
    const auto self = std::move(paused_hold_);
    read_paused_ = false;
    update_output_gate();
    do_read();
}

void websocket_session::send(std::string message) {
    queue_.push_back(std::move(message));
    // While a write is in flight, on_write picks the message up. Once the close has begun, nothing
    // more may be written.
    if (!writing_ && !closing_) {
        do_write();
    }
}

void websocket_session::do_write() {
    writing_ = true;
    // The buffer points into the front string, which stays put until on_write: push_back on a
    // deque does not move existing elements.
    ws_.async_write(net::buffer(queue_.front()),
                    beast::bind_front_handler(&websocket_session::on_write, shared_from_this()));
}

void websocket_session::on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
        queue_.clear();
        paused_hold_.reset();
        return; // the read side sees the failure too and ends the session
    }
    if (!queue_.empty()) {
        queue_.pop_front();
    }
    // The queue just got shorter, which can reopen the gate while reading is paused.
    update_output_gate();
    if (!queue_.empty()) {
        do_write();
    } else if (close_ && !closing_) {
        do_close();
    }
}

// The first close requested wins; later codes and reasons are ignored. With messages still queued,
// on_write starts the close after the last one.
void websocket_session::close_after_writes(websocket::close_code code, std::string_view reason) {
    if (close_) {
        return;
    }
    close_.emplace(code, std::string(reason));
    if (!writing_ && queue_.empty()) {
        do_close();
    }
}

void websocket_session::do_close() {
    closing_ = true;
    ws_.async_close(*close_,
                    beast::bind_front_handler(&websocket_session::on_close, shared_from_this()));
}

void websocket_session::on_close(beast::error_code) {
    // Done either way; the pending read, if any, completes with an error now.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::socket_base::shutdown_both, ignored);
}

} // namespace pelicorn::console
