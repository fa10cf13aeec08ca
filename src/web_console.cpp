// The _web_console extension module: the Python-visible start_web_console and
// the hand-off of one call to start_tty in the console library.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pelicorn/console.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Empty text means "not set", which the console library receives as null.
const char *text_or_null(const std::string &text) {
    return text.empty() ? nullptr : text.c_str();
}

// Builds the argument vector and makes the one call into the console library.
// Every pointer passed points into storage owned by this call and the caller.
bool launch_console(const std::vector<std::string> &cmd_args, bool writable, bool once, int port,
                    const std::string &interface, const std::string &credential,
                    const std::string &cwd) {
    std::vector<const char *> argv;
    argv.reserve(cmd_args.size() + 1);
    for (const std::string &arg : cmd_args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);

    const int status = start_tty(writable ? 1 : 0, once ? 1 : 0, port, text_or_null(interface),
                                 text_or_null(credential), text_or_null(cwd),
                                 static_cast<int>(cmd_args.size()), argv.data());
    return status == 0;
}

// None means "not set"; anything else must convert to text.
std::string text_setting(const py::object &value) {
    return value.is_none() ? std::string() : value.cast<std::string>();
}

} // namespace

PYBIND11_MODULE(_web_console, m) {
    m.doc() = "web console wrapper";
    m.def(
        "start_web_console",
        [](const std::vector<std::string> &cmd_args, bool writable, bool once, int port,
           py::object interface, py::object credential, py::object cwd) {
            const std::string interface_text = text_setting(interface);
            const std::string credential_text = text_setting(credential);
            const std::string cwd_text = text_setting(cwd);
            return launch_console(cmd_args, writable, once, port, interface_text,
                                  credential_text, cwd_text);
        },
        py::arg("cmd_args"), py::arg("writable") = true, py::arg("once") = false,
        py::arg("port") = 1998, py::arg("interface") = py::none(),
        py::arg("credential") = py::none(), py::arg("cwd") = py::none(), "create web console");
}
