// pelicorn.Console's hand-off to the console library: a console in the
// background (pelicorn_console_start and the calls beside it), one method
// per call. Every call that may wait releases the interpreter lock, so the
// program's threads run while the console answers; the package
// (python/pelicorn/_console.py) turns statuses into exceptions.

#include "console.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pelicorn/console.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace {

// The interpreter lock, released for a call that may wait. Taking it back
// after the interpreter has begun to exit ends a thread other than the main
// one by unwinding it; pybind11's own guard would stop that unwinding in its
// destructor, which may not throw, and abort the process. This one lets it
// through.
class without_lock {
public:
    // PyEval_SaveThread needs the calling thread to hold the lock, and the state it returns must
    // be given back on that same thread, so a guard lives as a local for the length of one call.
    without_lock() : state_(PyEval_SaveThread()) {}
    // A destructor is noexcept unless it says otherwise, and an unwinding that met such a boundary
    // would end in std::terminate.
    ~without_lock() noexcept(false) { PyEval_RestoreThread(state_); }
    without_lock(const without_lock &) = delete;
    without_lock &operator=(const without_lock &) = delete;

private:
    PyThreadState *state_;
};

using release_lock = py::call_guard<without_lock>;

/// A screen taken from a session, freed with its owner.
class screen {
public:
    // Takes ownership of the screen, which must not be null: view() and row() dereference it
    // unchecked.
    explicit screen(pelicorn_screen *taken) : taken_(taken) {}
    ~screen() { pelicorn_screen_free(taken_); }
    screen(const screen &) = delete;
    screen &operator=(const screen &) = delete;

    const pelicorn_screen &view() const { return *taken_; }

    // One row's cells as tuples: (text, width, bold, italic, underline, blink,
    // reverse, strike, foreground, background); a colour is None (the
    // default), an int (a palette index) or an (r, g, b) tuple.
    py::list row(int row) const {
        // Checked before any pointer is formed from the row. Negative rows are refused too, so -1
        // does not mean the last row as it would in a Python list.
        if (row < 0 || row >= taken_->rows) {
            throw py::index_error("row " + std::to_string(row) + " is outside the screen's " +
                                  std::to_string(taken_->rows) + " rows");
        }
        py::list cells;
        // Cells lie row after row: in an 80-column screen row 2 starts at cell 160. The cast comes
        // before the multiplication so that the product is not computed in int.
        const pelicorn_cell *cell = taken_->cells + static_cast<std::size_t>(row) * taken_->columns;
        for (int column = 0; column < taken_->columns; ++column, ++cell) {
            std::u32string text;
            // A cell holds up to six code points, and 0 or 0xffffffff ends them early: 'e',
            // U+0301, 0 gives a two-character text, while a cell that starts with either value
            // gives an empty one. 0xffffffff must not get into the text, as it is no code point
            // and the cast to a Python str would fail.
            for (int i = 0; i < 6 && cell->chars[i] != 0 && cell->chars[i] != 0xffffffffu; ++i) {
                text += static_cast<char32_t>(cell->chars[i]);
            }
            // Underline stays a number while the other attributes become bools, so its different
            // values still reach Python.
            cells.append(py::make_tuple(py::cast(text), cell->width, bool(cell->bold),
                                        bool(cell->italic), int(cell->underline),
                                        bool(cell->blink), bool(cell->reverse),
                                        bool(cell->strike), colour(cell->foreground),
                                        colour(cell->background)));
        }
        return cells;
    }

private:
    static py::object colour(const pelicorn_colour &c) {
        if (c.kind == 0) {
            return py::none();
        }
        if (c.kind == 1) {
            return py::int_(c.index);
        }
        // Every kind other than 0 and 1 is read as red, green and blue.
        return py::make_tuple(c.red, c.green, c.blue);
    }

    pelicorn_screen *taken_;
};

/// One console in the background.
class console {
public:
    explicit console(pelicorn_console *held) : held_(held) {}
    // A destructor may not unwind, so at the interpreter's exit the lock is
    // kept while the console stops (its thread never takes it).
    ~console() {
        // Tested while the lock is still held: once it was released, taking it back during the
        // exit could unwind this thread out of the destructor.
        if (_Py_IsFinalizing()) {
            pelicorn_console_free(held_);
            return;
        }
        py::gil_scoped_release released;
        pelicorn_console_free(held_);
    }
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    std::string url() const { return pelicorn_console_url(held_); }
    // For methods bound with release_lock, pybind11 converts the arguments before the guard and
    // the result after it. Their bodies run without the lock, so they may use plain C++ values but
    // no Python object.
    int stop() { return pelicorn_console_stop(held_); }
    int request_stop() { return pelicorn_console_request_stop(held_); }
    int wait(long long timeout_ms) { return pelicorn_console_wait(held_, timeout_ms); }
    int events() { return pelicorn_console_events(held_); }
    int authorize(long long timeout_ms) { return pelicorn_console_authorize(held_, timeout_ms); }
    // None for the role becomes a null pointer, which differs from an empty role. Both strings are
    // C++ copies owned by the call, so their pointers stay good while the lock is released.
    int answer(unsigned long long request, std::optional<std::string> role,
               const std::string &reason) {
        return pelicorn_console_answer(held_, request, role ? role->c_str() : nullptr,
                                       reason.c_str());
    }
    std::optional<std::string> sessions() {
        // The text comes back in a malloc'ed buffer that this method owns; it is copied, then
        // released with free. Null becomes None.
        char *listed = pelicorn_console_sessions(held_);
        if (listed == nullptr) {
            return std::nullopt;
        }
        std::string text(listed);
        std::free(listed);
        return text;
    }
    py::tuple open_session() {
        unsigned long long id = 0;
        // Zeroed so that the reason reads as an empty string if the call writes none.
        char why[512] = {};
        int status;
        {
            // The inner block takes the lock back before the tuple, a Python object, is built.
            without_lock released;
            status = pelicorn_console_open_session(held_, &id, why, sizeof why);
        }
        return py::make_tuple(status, id, std::string(why));
    }
    int send(unsigned long long id, const py::bytes &data) {
        // Copied while the lock is held, since the bytes object may not be touched without it. The
        // length goes along, so NUL bytes are sent like any others. The guard can last until the
        // return because the result is a plain int.
        const std::string text = data;
        without_lock released;
        return pelicorn_session_send(held_, id, text.data(), text.size());
    }
    // Takes bytes although its Python argument is named "text"; a str is refused with a TypeError.
    int paste(unsigned long long id, const py::bytes &data) {
        const std::string text = data;
        without_lock released;
        return pelicorn_session_paste(held_, id, text.data(), text.size());
    }
    int resize(unsigned long long id, int columns, int rows) {
        return pelicorn_session_resize(held_, id, columns, rows);
    }
    int hang_up(unsigned long long id) { return pelicorn_session_hang_up(held_, id); }
    py::tuple record(unsigned long long id, const py::bytes &path) {
        // The path is bytes, so a file name that is not valid UTF-8 passes through unchanged.
        const std::string name = path;
        int error = 0;
        int status;
        {
            without_lock released;
            status = pelicorn_session_record(held_, id, name.c_str(), &error, nullptr, 0);
        }
        return py::make_tuple(status, error);
    }
    py::object take_screen(unsigned long long id) {
        pelicorn_screen *taken = nullptr;
        int status;
        {
            without_lock released;
            status = pelicorn_session_screen(held_, id, &taken);
        }
        // A failure is returned as the bare status and a success as a Screen, so the caller tells
        // them apart by type.
        if (status != PELICORN_OK) {
            return py::int_(status);
        }
        // The unique_ptr hands the screen to Python, which frees it when the Screen object goes.
        return py::cast(std::make_unique<screen>(taken));
    }
    py::tuple read(unsigned long long id, unsigned long long offset, std::size_t size,
                   long long timeout_ms) {
        // Allocated before the lock is released, at the full size asked for, as the call writes
        // straight into it.
        std::string buffer(size, '\0');
        std::size_t got = 0;
        unsigned long long skipped = 0;
        int status;
        {
            without_lock released;
            // The offset is this method's own copy, which the call may move; the value it leaves
            // is returned beside the data.
            status = pelicorn_session_read(held_, id, &offset, buffer.data(), size, &got,
                                           &skipped, timeout_ms);
        }
        // Cuts off the unused zeros: with a size of 4096 and 12 bytes got, Python receives 12
        // bytes. They go out as bytes, not str, because a read may end in the middle of a UTF-8
        // character.
        buffer.resize(got);
        return py::make_tuple(status, py::bytes(buffer), offset, skipped);
    }
    py::tuple output_state(unsigned long long id) {
        unsigned long long end = 0;
        long long quiet_ms = 0;
        const int status = pelicorn_session_output_state(held_, id, &end, &quiet_ms);
        return py::make_tuple(status, end, quiet_ms);
    }
    int wait_output(unsigned long long id, unsigned long long offset, long long timeout_ms) {
        return pelicorn_session_wait_output(held_, id, offset, timeout_ms);
    }
    py::tuple wait_session(unsigned long long id, long long timeout_ms) {
        // Stays 0 if the call sets no exit status, so a 0 means something only together with the
        // status beside it.
        int exit_status = 0;
        int status;
        {
            without_lock released;
            status = pelicorn_session_wait(held_, id, timeout_ms, &exit_status);
        }
        return py::make_tuple(status, exit_status);
    }

private:
    pelicorn_console *held_;
};

} // namespace

void bind_console(py::module_ &m, pelicorn_console *(*start)(const py::dict &, int &,
                                                               std::string &)) {
    // Neither class has a Python constructor: a Screen comes only from Console.screen, a Console
    // only from Console.start.
    py::class_<screen>(m, "Screen")
        .def_property_readonly("columns", [](const screen &s) { return s.view().columns; })
        .def_property_readonly("rows", [](const screen &s) { return s.view().rows; })
        .def_property_readonly("cursor", [](const screen &s) {
            // The row comes before the column.
            return py::make_tuple(s.view().cursor_row, s.view().cursor_column,
                                  bool(s.view().cursor_visible));
        })
        .def_property_readonly("alternate", [](const screen &s) { return bool(s.view().alternate); })
        .def_property_readonly("title", [](const screen &s) { return std::string(s.view().title); })
        .def_property_readonly("text", [](const screen &s) { return std::string(s.view().text); })
        .def("row", &screen::row, py::arg("row"), "The cells of one row.");

    // Methods that handle Python objects in their bodies, such as open_session, send and read,
    // must not be given release_lock; they release the lock themselves around the library call
    // alone.
    py::class_<console>(m, "Console")
        .def_static(
            "start",
            [start](const py::dict &settings) {
                int status = 0;
                std::string why;
                // Called in a statement of its own, so status and why are filled in before the
                // tuple below reads them. The lambda holds start by value, as it runs long after
                // bind_console has returned.
                pelicorn_console *held = start(settings, status, why);
                // From here the Python object owns the console and stops it when destroyed; a null
                // one becomes None, with the status and reason still returned.
                return py::make_tuple(status, held ? py::cast(std::make_unique<console>(held))
                                                   : py::none(),
                                      why);
            },
            py::arg("settings"), "Starts a console in the background: (status, console, why).")
        .def_property_readonly("url", &console::url)
        .def("stop", &console::stop, release_lock())
        .def("request_stop", &console::request_stop, release_lock())
        .def("wait", &console::wait, py::arg("timeout_ms"), release_lock())
        .def("events", &console::events)
        .def("authorize", &console::authorize, py::arg("timeout_ms"), release_lock())
        .def("answer", &console::answer, py::arg("request"), py::arg("role"), py::arg("reason"),
             release_lock())
        .def("sessions", &console::sessions, release_lock())
        .def("open_session", &console::open_session)
        .def("send", &console::send, py::arg("id"), py::arg("data"))
        .def("paste", &console::paste, py::arg("id"), py::arg("text"))
        .def("resize", &console::resize, py::arg("id"), py::arg("columns"), py::arg("rows"),
             release_lock())
        .def("hang_up", &console::hang_up, py::arg("id"), release_lock())
        .def("screen", &console::take_screen, py::arg("id"))
        .def("record", &console::record, py::arg("id"), py::arg("path"))
        .def("read", &console::read, py::arg("id"), py::arg("offset"), py::arg("size"),
             py::arg("timeout_ms"))
        .def("output_state", &console::output_state, py::arg("id"))
        .def("wait_output", &console::wait_output, py::arg("id"), py::arg("offset"),
             py::arg("timeout_ms"), release_lock())
        .def("wait_session", &console::wait_session, py::arg("id"), py::arg("timeout_ms"));
}
