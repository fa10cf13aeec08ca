// A console held by a program (pelicorn_console_start and the calls beside
// it in console.h): the server runs on a thread of its own; the program's
// calls, from any thread, are posted to that thread's io_context and their
// answers waited for; the console's events go out through a pipe the program
// polls; and the sessions the program drives are pages of their own.
#pragma once

#include "core/screen_model.hpp"
#include "core/screen_snapshot.hpp"
#include "core/settings.hpp"
#include "net/net.hpp"
#include "serve/server.hpp"
#include "term/console_observer.hpp"
#include "term/terminal_session.hpp"

#include <pelicorn/console.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace pelicorn::console {

/// A session as the program that drives it sees it: a page attached to the
/// terminal session that keeps a screen of its own, passes the output on to
/// whichever thread reads it, and acknowledges everything at once (a program
/// never holds the command back). Its terminal work runs on the console's
/// thread; its mailbox (the output kept, the command's end) is read from
/// any thread, under its own lock.
class program_page : public terminal_session::viewer,
                     public std::enable_shared_from_this<program_page> {
public:
    /// Output kept for readers: a reader further behind skips to the oldest kept.
    static constexpr std::size_t output_kept = 1024 * 1024;

    /// `answers`: the page answers the program's queries (an unshared
    /// session, whose one page is this); `done` is called, on the console's
    /// thread, once its session's command has ended and the page should leave.
    program_page(net::io_context &context, bool answers,
                 std::function<void(program_page &)> done);

    // On the console's thread.
    /// Attaches to `session` as a writer; false when it has ended already.
    void attach_to(std::shared_ptr<terminal_session> session);
    terminal_session *session() const { return session_.get(); }
    void send(std::string_view data);
    void paste(std::string_view text);
    void resize(std::uint16_t columns, std::uint16_t rows);
    void take_screen(screen_snapshot &into) const { take_snapshot(model_, into); }
    /// Lets go of the session (the console is over).
    void release() { session_.reset(); }

    // On any thread.
    int read(std::uint64_t &offset, char *buffer, std::size_t size, std::size_t &got,
             std::uint64_t &skipped, long long timeout_ms);
    void output_state(std::uint64_t &end, long long &quiet_ms) const;
    int wait_output(std::uint64_t offset, long long timeout_ms);
    int wait_exit(long long timeout_ms, int &status);
    /// Nothing more will come: the console or the session has ended.
    void close();
    /// The session has ended; its command with this status, if known.
    void ended(std::optional<int> status);

    void on_output(std::string_view data) override;
    void on_screen(std::uint64_t offset, std::shared_ptr<const std::string> screen) override;
    void on_size(std::uint16_t columns, std::uint16_t rows) override;
    void on_presence(std::string) override {}
    void on_finished(int status) override;
    void on_input_drained() override {}
    void on_taken_over() override { close(); }
    void on_hung_up(std::uint16_t, std::string_view) override { close(); }
    void on_foreground_job(bool) override {}

private:
    template <class Ready>
    bool wait_until(std::unique_lock<std::mutex> &lock, long long timeout_ms, Ready ready);
    void keep(std::string_view data);
    void acknowledge_soon();

    net::io_context &context_;
    bool answers_;
    std::function<void(program_page &)> done_;
    std::shared_ptr<terminal_session> session_; ///< until the console is over
    screen_model model_;                        ///< what the terminal shows
    std::uint64_t offset_ = 0;                  ///< the session's offset of the next output

    mutable std::mutex mutex_;        ///< guards what follows
    std::condition_variable changed_; ///< output came, or the end
    std::string kept_;                ///< the newest output
    std::uint64_t kept_from_ = 0;     ///< the output offset of kept_'s first byte
    std::chrono::steady_clock::time_point last_output_ = std::chrono::steady_clock::now();
    std::optional<int> status_;       ///< the command's exit status
    bool closed_ = false;             ///< no more output comes
};

/// A console held by a program.
class control : public console_observer {
public:
    /// The bound on a program's answer to an admission when none is given.
    static constexpr std::chrono::milliseconds default_admission_bound{5000};
    /// The events held for a reader that does not read: beyond, they are
    /// dropped and counted.
    static constexpr std::size_t events_held = 1024 * 1024;
    /// The ended sessions whose pages are kept for the program's reads and
    /// waits; the oldest beyond are let go (their calls answer NO_SESSION).
    static constexpr std::size_t ended_kept = 64;

    /// Validates, listens and starts the console's thread; none, with `why`
    /// saying what went wrong, when it cannot.
    static std::unique_ptr<control> start(const pelicorn_settings *given, std::string &why,
                                          int &status);
    ~control() override;
    control(const control &) = delete;
    control &operator=(const control &) = delete;

    const std::string &url() const { return url_; }
    int events_descriptor() const { return events_read_; }
    /// Stops the console and waits for its end; its status.
    int stop();
    /// Asks the console to stop, without waiting.
    void request_stop();
    /// The console's status once it has ended by itself, or PELICORN_RUNNING.
    int wait(long long timeout_ms);

    /// Runs `work` on the console's thread and returns what it returns;
    /// PELICORN_ENDED (the console is over) when it cannot.
    int call(std::function<int()> work);
    /// The program's page of session `id`, if it drives it; in a shared
    /// console the program joins the shared session on its first call. On
    /// the console's thread.
    std::shared_ptr<program_page> drive(std::uint64_t id);
    /// The program's page of session `id` for the mailbox calls, on any thread.
    std::shared_ptr<program_page> page(std::uint64_t id) const;

    // On the console's thread.
    std::shared_ptr<terminal_session> find_session(std::uint64_t id) const;
    int open_session(std::uint64_t &id, std::string &why);
    int hang_up(std::uint64_t id);
    std::string sessions_json() const;
    void decide_admissions(std::chrono::milliseconds bound) { admission_bound_ = bound; }
    void answer(std::uint64_t request, std::optional<bool> writer, const std::string &reason);

    // console_observer, on the console's thread.
    void session_started(const terminal_session &session) override;
    void session_ended(const terminal_session &session) override;
    void page_joined(const terminal_session &session, const client_identity &page) override;
    void page_left(const terminal_session &session, const client_identity &page) override;
    void refused(std::string_view reason, std::string_view address) override;
    void console_stopping() override { admissions_.clear(); }
    void console_drained() override;
    bool decides_admission() const override { return admission_bound_.count() > 0; }
    void admit(admission request, verdict answer) override;

private:
    control(settings config, int events_read, int events_write);
    void run();
    void emit(std::string line);
    void write_events();
    std::shared_ptr<program_page> attach_program(const std::shared_ptr<terminal_session> &session);
    void leave(program_page &page);
    std::string role(const client_identity &page) const;

    settings config_;
    net::io_context context_{1};
    std::unique_ptr<server> server_;
    std::string url_;
    std::thread thread_;
    std::mutex joining_;                ///< one stop() joins the thread

    mutable std::mutex mutex_;          ///< guards what follows
    std::condition_variable ended_cv_;  ///< the console's thread is done
    bool accepting_ = true;             ///< calls are still carried out
    std::optional<int> status_;         ///< the console's, once it ended
    std::map<std::uint64_t, std::shared_ptr<program_page>> programs_; ///< by session id
    std::deque<std::uint64_t> ended_;   ///< ids of programs_' ended sessions, oldest first

    // The console's thread only.
    int events_read_;                                 ///< the program's end of the pipe
    net::posix::stream_descriptor events_out_;        ///< the console's end
    std::deque<std::string> events_;                  ///< lines not yet written
    std::size_t events_size_ = 0;                     ///< their bytes
    std::uint64_t events_dropped_ = 0;                ///< since the last "skipped"
    bool events_writing_ = false;
    bool muted_ = false;                              ///< the program's own page joins or leaves
    bool opening_ = false;                            ///< the program starts a session
    std::chrono::milliseconds admission_bound_{0};    ///< 0: the program does not decide
    struct pending_admission {
        verdict answer;
        std::unique_ptr<net::steady_timer> bound;
    };
    std::map<std::uint64_t, pending_admission> admissions_;
    std::uint64_t last_admission_ = 0;
};

} // namespace pelicorn::console
