// The recordings' directory and files (see recording_file.hpp).
#include "system/recording_file.hpp"

#include "core/printable.hpp"
#include "system/log.hpp"

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace pelicorn::console {

namespace {

// The writers still running, so that a stopping console can wait for them.
std::mutex writers_mutex;
std::condition_variable writers_done;
int running_writers = 0;

// Writes all of `bytes`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string system_reason(int error) { return std::strerror(error); }

} // namespace

std::string prepare_recording_directory(const std::string &directory, const std::string &setting) {
    const std::string named = setting + ": cannot keep recordings in " + quoted(directory) + ": ";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return named + system_reason(errno) + "; give a directory that can be made or written";
    }
    struct stat about {};
    if (::stat(directory.c_str(), &about) != 0 || !S_ISDIR(about.st_mode)) {
        return named + "it is not a directory";
    }
    // Root passes any permission check, so a file is made to find out.
    const std::string probe = directory + "/.pelicorn-write-check-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return named + system_reason(errno) + "; give a directory this user can write";
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

struct recording_file::shared_state {
    int fd = -1;                  ///< the file; the writer closes it
    std::string label;            ///< how the log names the recording
    asciicast::encoder encoder;   ///< the writer's alone
    std::mutex mutex;             ///< guards what follows
    std::condition_variable wake; ///< events queued, or closing, or given up
    std::vector<event> queued;    ///< events waiting for the writer
    std::size_t waiting = 0;      ///< bytes of events queued or being written
    bool closing = false;         ///< no more events will come
    bool failed = false;          ///< given up: nothing more is written

    shared_state(const asciicast::header &about, std::uint64_t max_size)
        : encoder(about, max_size) {}

    // Under the lock: give up, logged once.
    void give_up(const std::string &why) {
        if (failed) {
            return;
        }
        failed = true;
        queued.clear();
        log_line(label + ": " + why + "; the session goes on unrecorded");
        wake.notify_all();
    }

    void encode(const event &each) {
        switch (each.kind) {
        case event::output: encoder.output(each.seconds, each.data); break;
        case event::input: encoder.input(each.seconds, each.data); break;
        case event::resize: encoder.resize(each.seconds, each.columns, each.rows); break;
        case event::marker: encoder.marker(each.seconds, each.data); break;
        }
    }

    void run() {
        int error = write_all(fd, encoder.lines()); // the header
        std::unique_lock lock(mutex);
        if (error != 0) {
            give_up("the recording stopped: " + system_reason(error));
        }
        while (!failed) {
            wake.wait(lock, [this] { return closing || failed || !queued.empty(); });
            if (failed || queued.empty()) {
                break;
            }
            std::vector<event> taking;
            taking.swap(queued);
            lock.unlock();
            for (const event &each : taking) {
                encode(each);
            }
            const bool cut = encoder.cut();
            error = write_all(fd, encoder.lines());
            lock.lock();
            for (const event &each : taking) {
                waiting -= each.data.size();
            }
            if (error != 0) {
                give_up("the recording stopped: " + system_reason(error));
            } else if (cut) {
                give_up("the recording reached its size limit of " +
                        std::to_string(encoder.max_size()) + " bytes");
            }
        }
        lock.unlock();
        ::close(fd);
        const std::lock_guard count(writers_mutex);
        --running_writers;
        writers_done.notify_all();
    }
};

recording_file::recording_file(const std::string &path, std::string label,
                               const asciicast::header &about, std::uint64_t max_size)
    : state_(std::make_shared<shared_state>(about, max_size)) {
    state_->label = std::move(label);
    state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (state_->fd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), path);
    }
    {
        const std::lock_guard count(writers_mutex);
        ++running_writers;
    }
    // Started with every signal blocked, as it inherits the mask: a stop
    // signal must reach the console's thread, never kill the host here.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([state = state_] { state->run(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

recording_file::~recording_file() {
    const std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
}

bool recording_file::add(event happened) {
    const std::lock_guard lock(state_->mutex);
    if (state_->failed) {
        return false;
    }
    if (state_->waiting + happened.data.size() > most_waiting) {
        state_->give_up("the disk does not keep up with the output");
        return false;
    }
    state_->waiting += happened.data.size();
    state_->queued.push_back(std::move(happened));
    state_->wake.notify_all();
    return true;
}

void recording_file::finish_all(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(writers_mutex);
    writers_done.wait_until(lock, deadline, [] { return running_writers == 0; });
}

} // namespace pelicorn::console
