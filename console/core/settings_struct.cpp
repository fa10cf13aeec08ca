#include "settings_struct.hpp"

#include <cstring>

namespace pelicorn::console {

std::size_t smallest_settings_size() {
    return offsetof(pelicorn_settings, argv) + sizeof(pelicorn_settings::argv);
}

std::string read_settings_struct(const pelicorn_settings *given, pelicorn_settings &copy) {
    std::memset(&copy, 0, sizeof copy);
    if (given == nullptr) {
        return "no settings given (a null pointer)";
    }
    const std::size_t size = given->size;
    if (size < smallest_settings_size()) {
        return "the settings struct's size is " + std::to_string(size) +
               " bytes, less than any pelicorn_settings: set size to sizeof(struct "
               "pelicorn_settings)";
    }
    // A newer header's fields come after ours: all zero means "their
    // defaults", which this library gives anyway; anything else asks for
    // what it cannot do.
    const auto *bytes = reinterpret_cast<const unsigned char *>(given);
    for (std::size_t at = sizeof copy; at < size; ++at) {
        if (bytes[at] != 0) {
            return "the settings struct is " + std::to_string(size) +
                   " bytes, from a newer pelicorn, and sets a field at byte " +
                   std::to_string(at) + " that this library (which knows " +
                   std::to_string(sizeof copy) + " bytes) cannot honour: update the library";
        }
    }
    std::memcpy(&copy, given, std::min(size, sizeof copy));
    copy.size = sizeof copy;
    return "";
}

raw_arguments to_raw_arguments(const pelicorn_settings &s) {
    raw_arguments raw;
    raw.writable = s.read_only == 0;
    raw.once = s.once;
    raw.port = s.port;
    raw.interface = s.interface;
    raw.credential = s.credential;
    raw.cwd = s.cwd;
    raw.argc = s.argc;
    raw.argv = s.argv;
    raw.max_sessions = s.max_sessions;
    raw.idle_timeout_ms = s.idle_timeout_ms;
    raw.session_time_ms = s.session_time_ms;
    raw.grace_ms = s.grace_ms;
    raw.title = s.title;
    raw.font_size = s.font_size;
    raw.font_family = s.font_family;
    raw.theme = s.theme;
    raw.scrollback = s.scrollback;
    raw.frame_ancestors = s.frame_ancestors;
    raw.tls_certificate = s.tls_certificate;
    raw.tls_key = s.tls_key;
    raw.tls_client_ca = s.tls_client_ca;
    raw.allow_hosts = s.allow_hosts;
    raw.ping_interval_ms = s.ping_interval_ms;
    raw.auth_header = s.auth_header;
    raw.trusted_proxies = s.trusted_proxies;
    raw.node = s.node;
    raw.shared = s.shared;
    raw.max_viewers = s.max_viewers;
    raw.viewer_credential = s.viewer_credential;
    raw.viewers = s.viewers;
    raw.record = s.record;
    raw.record_input = s.record_input;
    raw.record_max_size = s.record_max_size;
    return raw;
}

} // namespace pelicorn::console
