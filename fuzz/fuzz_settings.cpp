// Feeds arbitrary start-up settings to the argument validation. The input is
// split at NUL bytes into: flags, interface, credential, port, cwd, PATH, then
// the command line. The flags byte says which text settings are absent (null),
// and the machine is faked so that nothing outside the process is touched.
// After a "\x01\x01" separator come pelicorn_serve's further settings, split at
// NUL bytes too: max_sessions, idle_timeout_ms, session_time_ms, grace_ms,
// font_size, scrollback (numbers as the port is), then title, font_family,
// theme, frame_ancestors, viewer_credential and viewers (flag 0x40 gives the
// viewers a proxy that names users).
#include "core/page_document.hpp"
#include "core/settings.hpp"
#include "require.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console = pelicorn::console;

namespace {

// Directories end in "/d" or are "/"; executables end in "sh".
class fake_probe final : public console::system_probe {
public:
    explicit fake_probe(std::optional<std::string> path) : path_(std::move(path)) {}
    bool is_directory(const std::string &p) const override {
        return p == "/" || (p.size() >= 2 && p.compare(p.size() - 2, 2, "/d") == 0);
    }
    bool is_executable_file(const std::string &p) const override {
        return p.size() >= 2 && p.compare(p.size() - 2, 2, "sh") == 0;
    }
    std::optional<std::string> path_variable() const override { return path_; }
    std::optional<std::string> current_directory() const override { return "/w/d"; }
    // Files end in ".pem"; those in "key.pem" are the owner's alone.
    std::optional<unsigned> readable_file_mode(const std::string &p) const override {
        if (p.size() < 4 || p.compare(p.size() - 4, 4, ".pem") != 0) {
            return std::nullopt;
        }
        return p.size() >= 7 && p.compare(p.size() - 7, 7, "key.pem") == 0 ? 0600u : 0644u;
    }

private:
    std::optional<std::string> path_;
};

std::vector<std::string> split_at_nul(std::string_view bytes) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        fields.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// A port as start_tty would get it: decimal text, or any int for the rest.
int port_from(const std::string &text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
        return value;
    }
    unsigned raw = 0;
    for (unsigned char c : text) {
        raw = raw * 131 + c;
    }
    return static_cast<int>(raw);
}

// Whether the further settings honour their bounds, and the page options stay
// inside their script element.
void check_further_settings(const console::settings &s) {
    namespace limits = console::limits;
    require(s.max_sessions >= 0 && s.max_sessions <= limits::most_sessions);
    require(s.max_viewers >= 1 && s.max_viewers <= limits::most_viewers);
    require(s.grace >= std::chrono::milliseconds(0) && s.grace <= limits::longest_grace);
    for (const auto &limit : {s.idle_timeout, s.session_time}) {
        require(!limit || (*limit >= limits::shortest_time_limit &&
                           *limit <= limits::longest_time_limit));
    }
    require(!s.page.font_size ||
            (*s.page.font_size >= limits::smallest_font && *s.page.font_size <= limits::largest_font));
    require(!s.page.scrollback ||
            (*s.page.scrollback >= 0 && *s.page.scrollback <= limits::most_scrollback));
    const std::string json = console::page_options_json(s.page);
    require(json.find_first_of("<>&") == std::string::npos);
    for (const std::string &source : s.frame_ancestors) {
        // One CSP source each: nothing that ends it or starts another directive.
        require(!source.empty() && source.find_first_of(" ,;\"\r\n") == std::string::npos);
        require(source == "'self'" || source.find('\'') == std::string::npos);
    }
}

// Whether the validated settings honour what validation promises.
void check_settings(const console::settings &s, const console::raw_arguments &args) {
    check_further_settings(s);
    require(args.port >= 0 && args.port <= 65535 && s.port == args.port);
    require(!s.argv.empty() && static_cast<int>(s.argv.size()) == args.argc);
    require(!s.program.empty());
    require(!s.listen_on.empty());
    if (s.credential) {
        const std::size_t colon = s.credential->find(':');
        require(colon != std::string::npos && colon + 1 < s.credential->size());
    }
    if (s.viewer_credential) {
        require(s.credential && *s.viewer_credential != *s.credential);
    }
    for (const std::string &name : s.viewers) {
        require(!name.empty() && name.find_first_of("\n\r\t") == std::string::npos);
    }
    if (s.kind == console::listen_kind::unix_socket) {
        require(s.listen_on.find('/') != std::string::npos && s.listen_on.size() <= 107);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned flags = data[0];
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string> further;
    if (const std::size_t separator = input.find("\x01\x01"); separator != std::string_view::npos) {
        further = split_at_nul(input.substr(separator + 2));
        input = input.substr(0, separator);
    }
    further.resize(std::max<std::size_t>(further.size(), 12));
    auto fields = split_at_nul(input);
    fields.resize(std::max<std::size_t>(fields.size(), 5));

    const auto text_or_null = [&](std::size_t field, unsigned bit) -> const char * {
        return (flags & bit) ? nullptr : fields[field].c_str();
    };
    std::vector<const char *> argv;
    for (std::size_t i = 5; i < fields.size(); ++i) {
        argv.push_back(fields[i].c_str());
    }
    argv.push_back(nullptr);

    console::raw_arguments args;
    args.writable = flags & 0x01;
    args.once = flags & 0x02;
    args.shared = flags & 0x40;
    args.interface = text_or_null(0, 0x04);
    args.credential = text_or_null(1, 0x08);
    args.port = port_from(fields[2]);
    args.cwd = text_or_null(3, 0x10);
    args.argc = static_cast<int>(argv.size() - 1);
    args.argv = argv.data();
    args.max_sessions = port_from(further[0]);
    args.idle_timeout_ms = port_from(further[1]);
    args.session_time_ms = port_from(further[2]);
    args.grace_ms = port_from(further[3]);
    args.font_size = port_from(further[4]);
    args.scrollback = port_from(further[5]);
    args.max_viewers = port_from(further[6]); // the title's bytes read as a number
    args.title = further[6].c_str();
    args.font_family = further[7].c_str();
    args.theme = further[8].c_str();
    args.frame_ancestors = further[9].empty() ? nullptr : further[9].c_str();
    args.viewer_credential = further[10].empty() ? nullptr : further[10].c_str();
    args.viewers = further[11].c_str();
    args.record = further[10].empty() ? nullptr : further[10].c_str();
    args.record_input = flags & 0x08;
    args.record_max_size = port_from(further[9]) * 64;
    if (flags & 0x40) {
        args.auth_header = "X-Forwarded-User";
        args.trusted_proxies = "127.0.0.1";
    }
    const fake_probe probe((flags & 0x20) ? std::nullopt : std::optional<std::string>(fields[4]));

    const auto result = console::validate_arguments(args, probe);
    // What needs no machine is checked alike with and without it.
    const std::string checked = console::check_arguments(args);
    require(checked.empty() || checked == result.error);
    if (result.value) {
        require(result.error.empty());
        check_settings(*result.value, args);
    } else {
        require(!result.error.empty());
        // The logins never appear in a message. Checked when only they hold
        // non-ASCII bytes: then none may reach the message.
        const auto has_non_ascii = [](std::string_view text) {
            for (unsigned char c : text) {
                if (c >= 0x80) {
                    return true;
                }
            }
            return false;
        };
        bool only_credential_non_ascii = (args.credential && has_non_ascii(fields[1])) ||
                                         has_non_ascii(further[10]);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            only_credential_non_ascii &= i == 1 || !has_non_ascii(fields[i]);
        }
        for (std::size_t i = 0; i < further.size(); ++i) {
            only_credential_non_ascii &= i == 10 || !has_non_ascii(further[i]);
        }
        require(!only_credential_non_ascii || !has_non_ascii(result.error));
    }
    return 0;
}
