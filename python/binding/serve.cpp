// The _serve extension module: hands pelicorn.serve's settings, converted and
// type-checked by the package (python/pelicorn/_settings.py), to the console
// library's pelicorn_serve in one sized struct. Kept apart from
// _web_console, whose contract is fixed.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pelicorn/console.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

/// The struct and the storage its pointers point into, for one call.
class settings_call {
public:
    explicit settings_call(const py::dict &given) {
        settings_.size = sizeof settings_;
        argv_text_ = given["argv"].cast<std::vector<std::string>>();
        for (const std::string &arg : argv_text_) {
            argv_.push_back(arg.c_str());
        }
        argv_.push_back(nullptr);
        settings_.argc = static_cast<int>(argv_text_.size());
        settings_.argv = argv_.data();
        settings_.read_only = given["read_only"].cast<bool>() ? 1 : 0;
        settings_.once = given["once"].cast<bool>() ? 1 : 0;
        settings_.port = given["port"].cast<int>();
        settings_.max_sessions = given["max_sessions"].cast<int>();
        settings_.idle_timeout_ms = given["idle_timeout_ms"].cast<long long>();
        settings_.session_time_ms = given["session_time_ms"].cast<long long>();
        settings_.grace_ms = given["grace_ms"].cast<long long>();
        settings_.font_size = given["font_size"].cast<int>();
        settings_.scrollback = given["scrollback"].cast<int>();
        settings_.ping_interval_ms = given["ping_interval_ms"].cast<long long>();
        settings_.shared = given["shared"].cast<bool>() ? 1 : 0;
        settings_.max_viewers = given["max_viewers"].cast<int>();
        settings_.record_input = given["record_input"].cast<bool>() ? 1 : 0;
        settings_.record_max_size = given["record_max_size"].cast<long long>();
        settings_.interface = text(given, "interface", 0);
        settings_.credential = text(given, "credential", 1);
        settings_.cwd = text(given, "cwd", 2);
        settings_.title = text(given, "title", 3);
        settings_.font_family = text(given, "font_family", 4);
        settings_.theme = text(given, "theme", 5);
        settings_.frame_ancestors = text(given, "frame_ancestors", 6);
        settings_.tls_certificate = text(given, "tls_certificate", 7);
        settings_.tls_key = text(given, "tls_key", 8);
        settings_.tls_client_ca = text(given, "tls_client_ca", 9);
        settings_.allow_hosts = text(given, "allow_hosts", 10);
        settings_.auth_header = text(given, "auth_header", 11);
        settings_.trusted_proxies = text(given, "trusted_proxies", 12);
        settings_.node = text(given, "node", 13);
        settings_.viewer_credential = text(given, "viewer_credential", 14);
        settings_.viewers = text(given, "viewers", 15);
        settings_.record = text(given, "record", 16);
    }
    settings_call(const settings_call &) = delete;
    settings_call &operator=(const settings_call &) = delete;

    pelicorn_settings &settings() { return settings_; }

private:
    // None is null; bytes are kept in slot `slot` for the call's length.
    const char *text(const py::dict &given, const char *name, std::size_t slot) {
        const py::object value = given[name];
        if (value.is_none()) {
            return nullptr;
        }
        texts_[slot] = value.cast<std::string>();
        return texts_[slot]->c_str();
    }

    pelicorn_settings settings_{};
    std::vector<std::string> argv_text_;
    std::vector<const char *> argv_;
    std::optional<std::string> texts_[17];
};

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

} // namespace

PYBIND11_MODULE(_serve, m) {
    m.doc() = "pelicorn.serve's hand-off to the console library";
    m.def("serve", &serve, py::arg("settings"), py::arg("on_ready"),
          "Serves until the console ends; returns the console library's status and what "
          "on_ready raised, or None.");
    m.def("check", &check, py::arg("settings"),
          "The reason the settings are refused (naming the setting), or an empty string.");
}
