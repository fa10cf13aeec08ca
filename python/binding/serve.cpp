// The _serve extension module: hands pelicorn.serve's settings, converted and
// type-checked by the package (python/pelicorn/_settings.py), to the console
// library's pelicorn_serve in one sized struct. Kept apart from
// _web_console, whose contract is fixed.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pelicorn/console.h>

#include "console.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

/// The struct and the storage its pointers point into, for one call.
class settings_call {
public:
    /// From the package's dict of pelicorn_settings' fields (see
    /// python/pelicorn/_settings.py): each setting's, "argv", and
    /// "setting_names"; None is a null pointer.
    explicit settings_call(const py::dict &given) {
        settings_.size = sizeof settings_;
        argv_text_ = given["argv"].cast<std::vector<std::string>>();
        for (const std::string &arg : argv_text_) {
            argv_.push_back(arg.c_str());
        }
        argv_.push_back(nullptr);
        settings_.argc = static_cast<int>(argv_text_.size());
        settings_.argv = argv_.data();
        take(given, "setting_names", settings_.setting_names);
#define PELICORN_FIELD(type, field)
#define PELICORN_SETTING(type, field, ...) take(given, #field, settings_.field);
#include <pelicorn/settings.def>
#undef PELICORN_FIELD
#undef PELICORN_SETTING
    }
    settings_call(const settings_call &) = delete;
    settings_call &operator=(const settings_call &) = delete;

    pelicorn_settings &settings() { return settings_; }

private:
    void take(const py::dict &given, const char *name, int &field) {
        field = given[name].cast<int>();
    }
    void take(const py::dict &given, const char *name, long long &field) {
        field = given[name].cast<long long>();
    }
    // Text is kept for the call's length.
    void take(const py::dict &given, const char *name, const char *&field) {
        const py::object value = given[name];
        field = value.is_none() ? nullptr : texts_.emplace_back(value.cast<std::string>()).c_str();
    }

    pelicorn_settings settings_{};
    std::vector<std::string> argv_text_;
    std::vector<const char *> argv_;
    std::deque<std::string> texts_; // stays where it is as it grows
};

/// The rows of pelicorn/settings.def, for the package to make pelicorn.serve's
/// keywords, the command line and the configuration file's keys from: field,
/// name, kind, options, metavar, default, help, and whether the setting is
/// one of start_tty's (those come before argc).
py::tuple settings_table() {
    py::list rows;
#define PELICORN_FIELD(type, field)
#define PELICORN_SETTING(type, field, name, kind, options, metavar, fallback, help)                \
    rows.append(py::make_tuple(#field, #name, #kind, options, metavar, fallback, help,            \
                               offsetof(pelicorn_settings, field) <                               \
                                   offsetof(pelicorn_settings, argc)));
#include <pelicorn/settings.def>
#undef PELICORN_FIELD
#undef PELICORN_SETTING
    return py::tuple(rows);
}

/// on_ready's Python callable, and what it raised, if anything.
struct ready_hook {
    py::object callable;
    py::object raised = py::none();

    // Runs on the calling thread, which holds the interpreter lock
    // throughout. What the callable raises is kept as an object, not thrown
    // through the console library: no C++ exception crosses it.
    static int call(void *context, const char *url) {
        auto *self = static_cast<ready_hook *>(context);
        PyObject *text = PyUnicode_DecodeFSDefault(url);
        PyObject *result = text ? PyObject_CallOneArg(self->callable.ptr(), text) : nullptr;
        Py_XDECREF(text);
        if (result != nullptr) {
            Py_DECREF(result);
            return 0;
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr && value != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        self->raised = value ? py::reinterpret_steal<py::object>(value) : py::none();
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return 1;
    }
};

// The console library's status, and what on_ready raised (None if nothing),
// for the package to raise once the console has closed.
py::tuple serve(const py::dict &given, py::object on_ready) {
    settings_call call(given);
    ready_hook hook{std::move(on_ready)};
    if (!hook.callable.is_none()) {
        call.settings().on_ready = &ready_hook::call;
        call.settings().on_ready_context = &hook;
    }
    const int status = pelicorn_serve(&call.settings());
    return py::make_tuple(status, hook.raised);
}

std::string check(const py::dict &given) {
    settings_call call(given);
    char why[512] = {};
    return pelicorn_check_settings(&call.settings(), why, sizeof why) == PELICORN_OK
               ? std::string()
               : std::string(why);
}

// A console in the background with these settings, or null with the status
// and the reason.
pelicorn_console *start_console(const py::dict &given, int &status, std::string &why) {
    settings_call call(given);
    pelicorn_console *started = nullptr;
    char reason[512] = {};
    {
        py::gil_scoped_release released;
        status = pelicorn_console_start(&call.settings(), &started, reason, sizeof reason);
    }
    why = reason;
    return started;
}

} // namespace

PYBIND11_MODULE(_serve, m) {
    m.doc() = "pelicorn.serve's and pelicorn.Console's hand-off to the console library";
    m.def("serve", &serve, py::arg("settings"), py::arg("on_ready"),
          "Serves until the console ends; returns the console library's status and what "
          "on_ready raised, or None.");
    m.def("check", &check, py::arg("settings"),
          "The reason the settings are refused (naming the setting), or an empty string.");
    m.attr("SETTINGS") = settings_table();
    bind_console(m, &start_console);
}
