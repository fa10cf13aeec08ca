#include "settings.hpp"

#include "address.hpp"
#include "http_checks.hpp"
#include "printable.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pelicorn::console {

namespace {

constexpr std::size_t max_interface_name = 15; // IFNAMSIZ - 1
constexpr std::size_t max_socket_path = 107;   // sizeof(sockaddr_un::sun_path) - 1

bool is_interface_name(std::string_view text) {
    if (text.empty() || text.size() > max_interface_name) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':' ||
                        c == '@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A path as the child will see it after chdir(cwd).
std::string from_cwd(const std::string &path, const std::string &cwd) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    return cwd.empty() ? path : join_path(cwd, path);
}

} // namespace

std::optional<std::string> find_program(const std::string &name, const std::string &cwd,
                                        const system_probe &probe, std::string &why) {
    if (name.find('/') != std::string::npos) {
        const std::string path = from_cwd(name, cwd);
        if (probe.is_executable_file(path)) {
            return path;
        }
        why = "no executable file at " + quoted(path);
        return std::nullopt;
    }
    // execvp's default when PATH is unset.
    const std::string path_list = probe.path_variable().value_or("/bin:/usr/bin");
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) {
            end = path_list.size();
        }
        std::string dir = path_list.substr(start, end - start);
        if (dir.empty()) {
            dir = "."; // an empty entry is the current directory
        }
        const std::string candidate = from_cwd(join_path(dir, name), cwd);
        if (probe.is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    why = "not found in PATH";
    return std::nullopt;
}

std::string check_basic_values(const raw_arguments &args, settings &s);

namespace {

// A "user:password" login; `what` names it in the message, which never holds
// the credential itself (it may be the password alone).
std::string check_credential(const std::string &what, const char *text,
                             std::optional<std::string> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view credential = text;
    const std::size_t colon = credential.find(':');
    if (colon == std::string_view::npos) {
        return what + " must have the form user:password (it has no colon)";
    }
    // Python text stops at its first NUL here, so "ann:\0secret" arrives as
    // "ann:": letting it in would mean a login without a password.
    if (colon + 1 == credential.size()) {
        return what + "'s password is empty: give user:password with a password";
    }
    out = std::string(credential);
    return "";
}

} // namespace

namespace {

// -- the new settings, one check each ----------------------------------------

std::string duration_text(long long ms) {
    if (ms % 1000 != 0) {
        return std::to_string(ms) + " ms";
    }
    return std::to_string(ms / 1000) + " s";
}

// A time limit: 0 is none, else within the bounds.
std::string check_time_limit(const char *name, long long ms,
                             std::optional<std::chrono::milliseconds> &out) {
    if (ms == 0) {
        return "";
    }
    if (ms < limits::shortest_time_limit.count() || ms > limits::longest_time_limit.count()) {
        return std::string(name) + " must be from 1 s to 30 days (or 0 for none), not " +
               duration_text(ms);
    }
    out = std::chrono::milliseconds(ms);
    return "";
}

std::string check_grace(long long ms, std::chrono::milliseconds &out) {
    if (ms == 0) {
        out = limits::default_grace;
    } else if (ms == raw_arguments::explicit_zero) {
        out = std::chrono::milliseconds(0);
    } else if (ms < 0 || ms > limits::longest_grace.count()) {
        return "grace must be from 0 (no resuming) to 1 hour, not " + duration_text(ms);
    } else {
        out = std::chrono::milliseconds(ms);
    }
    return "";
}

// Well-formed UTF-8 without control characters: text that a page shows.
bool is_display_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                return false;
            }
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (length == 0 || c > 0xf4 || i + length > text.size()) {
            return false;
        }
        unsigned code = c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
            (code >= 0x80 && code < 0xa0)) {
            return false; // overlong, beyond Unicode, a surrogate, or a C1 control
        }
        i += length;
    }
    return true;
}

std::string check_text(const char *name, const char *text, std::size_t longest,
                       std::optional<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view value = text;
    if (value.size() > longest) {
        return std::string(name) + " is longer than " + std::to_string(longest) + " bytes";
    }
    if (!is_display_text(value)) {
        return std::string(name) + " " + quoted(value) +
               " must be UTF-8 text without control characters";
    }
    out = std::string(value);
    return "";
}

// A font-family list as CSS writes it: names, quoted or not, between commas.
std::string check_font_family(const char *text, std::optional<std::string> &out) {
    if (std::string error = check_text("font_family", text, limits::longest_font_family, out);
        !error.empty() || !out) {
        return error;
    }
    for (char c : *out) {
        if (c == ';' || c == '{' || c == '}' || c == '<' || c == '>' || c == '\\') {
            return "font_family " + quoted(*out) +
                   " must be a list of font names such as \"DejaVu Sans Mono\", monospace";
        }
    }
    return "";
}

std::string check_count(const char *name, int value, int least, int most, bool zero_allowed,
                        std::optional<int> &out) {
    if (value == 0) {
        return "";
    }
    if (value == raw_arguments::explicit_zero && zero_allowed) {
        out = 0;
        return "";
    }
    if (value < least || value > most) {
        return std::string(name) + " must be " + std::to_string(zero_allowed ? 0 : least) +
               " to " + std::to_string(most) + ", not " +
               std::to_string(value == raw_arguments::explicit_zero ? 0 : value);
    }
    out = value;
    return "";
}

// -- the theme: a name, or a flat JSON object of xterm.js theme colours -------

constexpr std::string_view theme_keys[] = {
    "foreground", "background", "cursor", "cursorAccent", "selectionBackground",
    "selectionForeground", "selectionInactiveBackground", "black", "red", "green", "yellow",
    "blue", "magenta", "cyan", "white", "brightBlack", "brightRed", "brightGreen",
    "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
};

constexpr std::size_t longest_colour = 64;

// A CSS colour as a theme gives it: #hex, rgb()/rgba()/hsl()/hsla() of
// numbers, or a colour name.
bool is_colour(std::string_view text) {
    const auto all_of = [](std::string_view part, std::string_view allowed) {
        return part.find_first_not_of(allowed) == std::string_view::npos;
    };
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (text.empty() || text.size() > longest_colour) {
        return false;
    }
    if (text.front() == '#') {
        const std::size_t digits = text.size() - 1;
        return (digits == 3 || digits == 4 || digits == 6 || digits == 8) &&
               all_of(text.substr(1), "0123456789abcdefABCDEF");
    }
    for (std::string_view function : {"rgb(", "rgba(", "hsl(", "hsla("}) {
        if (text.rfind(function, 0) == 0 && text.back() == ')') {
            return all_of(text.substr(function.size(), text.size() - function.size() - 1),
                          "0123456789., %/deg");
        }
    }
    return all_of(text, letters);
}

// Reads the flat JSON object {"key": "value", ...}: no nesting, no escapes
// (colours and theme keys need none).
class theme_reader {
public:
    explicit theme_reader(std::string_view text) : text_(text) {}

    std::string read(std::map<std::string, std::string> &colours) {
        skip_space();
        if (!take('{')) {
            return "theme must be light, dark, or a JSON object of xterm.js theme colours";
        }
        skip_space();
        if (take('}')) {
            return finish();
        }
        for (;;) {
            std::string key, value;
            if (!read_string(key)) {
                return "theme's JSON is malformed: a key must be a string without escapes";
            }
            skip_space();
            if (!take(':')) {
                return "theme's JSON is malformed: a colon must follow " + quoted(key);
            }
            skip_space();
            if (!read_string(value)) {
                return "theme's " + quoted(key) + " must be a colour as a string, such as \"#1b1d23\"";
            }
            if (std::find(std::begin(theme_keys), std::end(theme_keys), key) ==
                std::end(theme_keys)) {
                return "theme has " + quoted(key) +
                       ", which is not an xterm.js theme colour (foreground, background, "
                       "cursor, black, brightBlack, ...)";
            }
            if (!is_colour(value)) {
                return "theme's " + quoted(key) + " is " + quoted(value) +
                       ", which is not a CSS colour such as \"#1b1d23\" or \"rgb(27, 29, 35)\"";
            }
            colours[key] = value;
            skip_space();
            if (take('}')) {
                return finish();
            }
            if (!take(',')) {
                return "theme's JSON is malformed: a comma or } must follow " + quoted(key);
            }
            skip_space();
        }
    }

private:
    std::string finish() {
        skip_space();
        return at_ == text_.size() ? "" : "theme's JSON has text after its object";
    }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool read_string(std::string &out) {
        if (!take('"')) {
            return false;
        }
        const std::size_t end = text_.find('"', at_);
        if (end == std::string_view::npos) {
            return false;
        }
        out = std::string(text_.substr(at_, end - at_));
        at_ = end + 1;
        return out.find('\\') == std::string::npos && is_display_text(out);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::string check_theme(const char *text, page_options &page) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view value = text;
    if (value == "light" || value == "dark") {
        page.theme_name = std::string(value);
        return "";
    }
    if (value.size() > limits::longest_theme) {
        return "theme is longer than " + std::to_string(limits::longest_theme) + " bytes";
    }
    return theme_reader(value).read(page.theme_colors);
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Calls take(word) for each word of a list separated by spaces or commas;
// the first non-empty answer stops it.
template <class Take> std::string for_each_word(std::string_view list, Take take) {
    std::size_t at = 0;
    while (at < list.size()) {
        if (list[at] == ' ' || list[at] == ',') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(list.find(' ', at), list.find(',', at));
        const std::string_view word =
            list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (std::string error = take(word); !error.empty()) {
            return error;
        }
        at = end == std::string_view::npos ? list.size() : end;
    }
    return "";
}

// -- frame ancestors: the origins allowed to show the page in a frame --------

bool is_host_name(std::string_view host) {
    if (host.rfind("*.", 0) == 0) {
        host.remove_prefix(2); // a wildcard for the subdomains of one site
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    if (host.front() == '[' && host.back() == ']') {
        return is_address_literal(host.substr(1, host.size() - 2));
    }
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return host.front() != '.' && host.front() != '-';
}

// One source: 'self', or an http(s) origin with an optional port, no path.
bool is_frame_source(std::string_view source) {
    if (source == "'self'") {
        return true;
    }
    std::string_view rest;
    if (source.rfind("https://", 0) == 0) {
        rest = source.substr(8);
    } else if (source.rfind("http://", 0) == 0) {
        rest = source.substr(7);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    std::string_view host = rest;
    const std::size_t bracket = rest.rfind(']');
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) > 65535) {
            return false;
        }
        host = rest.substr(0, colon);
    }
    return is_host_name(host);
}

std::string check_frame_ancestors(const char *text, std::vector<std::string> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view list = text;
    if (list.size() > limits::longest_frame_ancestors) {
        return "frame_ancestors is longer than " +
               std::to_string(limits::longest_frame_ancestors) + " bytes";
    }
    return for_each_word(list, [&out](std::string_view source) -> std::string {
        if (!is_frame_source(source)) {
            return "frame_ancestors has " + quoted(source) +
                   ": give origins such as https://dashboard.example.org (scheme, host, "
                   "optional port) or 'self', separated by spaces; a bare * or scheme would "
                   "let any site frame the console";
        }
        out.emplace_back(source);
        return "";
    });
}

// -- reach: host names, keep-alive, TLS --------------------------------------

std::string check_allow_hosts(const char *text, std::vector<std::string> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view list = text;
    if (list.size() > limits::longest_allow_hosts) {
        return "allow_host is longer than " + std::to_string(limits::longest_allow_hosts) +
               " bytes";
    }
    return for_each_word(list, [&out](std::string_view host) -> std::string {
        if (!is_host_name(host)) {
            return "allow_host has " + quoted(host) +
                   ": give a host name such as console.example.org, or *.example.org for "
                   "its subdomains (no port, no scheme; a bare * would let DNS rebinding in)";
        }
        out.push_back(lower_case(host));
        return "";
    });
}

std::string check_ping_interval(long long ms, std::chrono::milliseconds &out) {
    if (ms == 0) {
        return "";
    }
    if (ms < limits::shortest_ping_interval.count() ||
        ms > limits::longest_ping_interval.count()) {
        return "ping_interval must be from 1 s to 1 hour, not " +
               duration_text(ms == raw_arguments::explicit_zero ? 0 : ms);
    }
    out = std::chrono::milliseconds(ms);
    return "";
}

std::string check_trusted_proxies(const char *text, std::vector<address_block> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view list = text;
    if (list.size() > limits::longest_trusted_proxies) {
        return "trusted_proxy is longer than " +
               std::to_string(limits::longest_trusted_proxies) + " bytes";
    }
    return for_each_word(list, [&out](std::string_view entry) -> std::string {
        const auto block = parse_address_block(entry);
        if (!block) {
            return "trusted_proxy has " + quoted(entry) +
                   ": give the proxy's address (127.0.0.1, ::1) or a network such as "
                   "10.0.0.0/8, without host bits beyond its prefix";
        }
        out.push_back(*block);
        return "";
    });
}

// The header a trusted proxy names the user in: a header name, and none that
// means something else to the console or to proxies.
std::string check_auth_header(const char *text, bool has_proxies, std::optional<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view name = text;
    const bool token = name.size() <= limits::longest_header_name &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789-_") == std::string_view::npos;
    if (!token) {
        return "auth_header " + quoted(name) +
               " must be a header name such as X-Forwarded-User or Remote-User";
    }
    const std::string lower = lower_case(name);
    for (const char *reserved : {"host", "authorization", "origin", "cookie", "x-forwarded-for",
                                 "x-forwarded-host", "upgrade", "connection"}) {
        if (lower == reserved) {
            return "auth_header cannot be " + quoted(name) +
                   ", which means something else: use X-Forwarded-User, Remote-User or the "
                   "like";
        }
    }
    if (!has_proxies) {
        return "auth_header needs trusted_proxy: the addresses of the proxies that set it "
               "(from any other address the header is refused)";
    }
    out = std::string(name);
    return "";
}

// A console's name among several: a cookie value and an nginx map key as it is.
std::string check_node(const char *text, std::optional<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view name = text;
    if (name.size() > limits::longest_node_name ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string_view::npos) {
        return "node " + quoted(name) +
               " must be a name of letters, digits, dots, dashes and underscores, at most " +
               std::to_string(limits::longest_node_name) + " bytes";
    }
    out = std::string(name);
    return "";
}

// -- roles: the logins and users that watch without typing -------------------

// The viewers' login beside the writers': without one for the writers anyone
// could type, and one equal to it would make everyone a writer.
std::string check_viewer_credential(const raw_arguments &args, const settings &s,
                                    std::optional<std::string> &out) {
    if (std::string error =
            check_credential("viewer_credential", args.viewer_credential, out);
        !error.empty() || !out) {
        return error;
    }
    if (!s.credential) {
        return "viewer_credential needs credential: without a writers' login, anyone who can "
               "reach the console could type; set credential too";
    }
    if (*out == *s.credential) {
        return "viewer_credential is the same as credential: give viewers a user name and "
               "password of their own";
    }
    return "";
}

// Users named by a trusted proxy or a client certificate who only watch: one
// per line, as names may hold spaces (a certificate's common name often does).
std::string check_viewers(const char *text, bool users_are_named, std::vector<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    std::string_view list = text;
    if (list.size() > limits::longest_viewers) {
        return "viewers is longer than " + std::to_string(limits::longest_viewers) + " bytes";
    }
    while (!list.empty()) {
        const std::size_t end = std::min(list.find('\n'), list.size());
        const std::string_view name = http_checks::trim(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
        if (name.empty()) {
            continue;
        }
        if (!http_checks::is_user_name(name)) {
            return "viewers has " + quoted(name) + ", which is not a user name: give names of " +
                   "printable ASCII, at most " + std::to_string(http_checks::longest_user_name) +
                   " bytes each";
        }
        out.emplace_back(name);
    }
    if (!out.empty() && !users_are_named) {
        return "viewers needs auth_header or tls_client_ca: it names users that a trusted "
               "proxy or a client certificate names, and without either no user is named so; "
               "for a login that only watches, set viewer_credential";
    }
    return "";
}

// The TLS settings' form: a key or client CA only with a certificate.
std::string check_tls_form(const raw_arguments &args) {
    const bool certificate = args.tls_certificate != nullptr && args.tls_certificate[0] != '\0';
    if (!certificate && args.tls_key != nullptr && args.tls_key[0] != '\0') {
        return "tls_key needs tls_certificate: give the certificate file too";
    }
    if (!certificate && args.tls_client_ca != nullptr && args.tls_client_ca[0] != '\0') {
        return "tls_client_ca needs tls_certificate: client certificates are asked for over "
               "TLS only";
    }
    return "";
}

// Every check that needs nothing from the machine, in the order of the
// settings; the first failure is the answer.
std::string check_values(const raw_arguments &args, settings &s) {
    std::optional<int> max_sessions;
    std::optional<int> max_viewers;
    for (std::string error :
         {check_count("max_sessions", args.max_sessions, 1, limits::most_sessions, false,
                      max_sessions),
          check_time_limit("idle_timeout", args.idle_timeout_ms, s.idle_timeout),
          check_time_limit("session_time", args.session_time_ms, s.session_time),
          check_grace(args.grace_ms, s.grace),
          check_text("title", args.title, limits::longest_title, s.page.title),
          check_count("font_size", args.font_size, limits::smallest_font, limits::largest_font,
                      false, s.page.font_size),
          check_font_family(args.font_family, s.page.font_family),
          check_theme(args.theme, s.page),
          check_count("scrollback", args.scrollback, 1, limits::most_scrollback, true,
                      s.page.scrollback),
          check_frame_ancestors(args.frame_ancestors, s.frame_ancestors),
          check_tls_form(args),
          check_allow_hosts(args.allow_hosts, s.allowed_hosts),
          check_ping_interval(args.ping_interval_ms, s.ping_interval),
          check_trusted_proxies(args.trusted_proxies, s.trusted_proxies),
          check_auth_header(args.auth_header, !s.trusted_proxies.empty(), s.auth_header),
          check_node(args.node, s.node),
          check_count("max_viewers", args.max_viewers, 1, limits::most_viewers, false,
                      max_viewers),
          check_viewer_credential(args, s, s.viewer_credential),
          check_viewers(args.viewers,
                        s.auth_header || (args.tls_client_ca != nullptr && args.tls_client_ca[0] != '\0'),
                        s.viewers)}) {
        if (!error.empty()) {
            return error;
        }
    }
    s.max_sessions = max_sessions.value_or(0);
    s.max_viewers = max_viewers.value_or(limits::default_viewers);
    return "";
}

} // namespace

std::string check_arguments(const raw_arguments &args) {
    settings ignored;
    std::string error = check_basic_values(args, ignored);
    if (error.empty()) {
        error = check_values(args, ignored);
    }
    return error;
}

// The checks of start_tty's own settings that need nothing from the machine.
std::string check_basic_values(const raw_arguments &args, settings &s) {
    auto fail = [](std::string message) { return message; };
    s.writable = args.writable != 0;
    s.once = args.once != 0;
    s.page.once = s.once;
    s.shared = args.shared != 0;

    if (args.port < 0 || args.port > 65535) {
        return fail("port must be 0 to 65535 (0 lets the system choose), not " +
                    std::to_string(args.port));
    }
    s.port = static_cast<std::uint16_t>(args.port);

    // People type "localhost" for this machine; it means loopback, as the default does.
    if (args.interface == nullptr || std::string_view(args.interface) == "localhost") {
        s.kind = listen_kind::address;
        s.listen_on = "127.0.0.1";
    } else {
        const std::string_view text = args.interface;
        s.listen_on = std::string(text);
        if (text.find('/') != std::string_view::npos) {
            if (text.size() > max_socket_path) {
                return fail("the UNIX socket path " + quoted(text) + " is longer than " +
                            std::to_string(max_socket_path) + " bytes");
            }
            if (text.back() == '/') {
                return fail("the UNIX socket path " + quoted(text) + " names a directory");
            }
            s.kind = listen_kind::unix_socket;
        } else if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
                   is_address_literal(text.substr(1, text.size() - 2))) {
            s.kind = listen_kind::address; // a bracketed IPv6 address
            s.listen_on = std::string(text.substr(1, text.size() - 2));
        } else if (is_address_literal(text)) {
            s.kind = listen_kind::address;
        } else if (is_interface_name(text)) {
            s.kind = listen_kind::interface_name;
        } else {
            return fail("interface " + quoted(text) +
                        " is neither an IP address, a network interface name, nor a UNIX "
                        "socket path (a path must contain a slash)");
        }
    }

    if (std::string error = check_credential("the credential", args.credential, s.credential);
        !error.empty()) {
        return fail(std::move(error));
    }

    if (args.argc <= 0 || args.argv == nullptr) {
        return fail("no command given: the command line is empty");
    }
    s.argv.reserve(static_cast<std::size_t>(args.argc));
    for (int i = 0; i < args.argc; ++i) {
        if (args.argv[i] == nullptr) {
            return fail("the command line has a missing (null) entry at position " +
                        std::to_string(i));
        }
        s.argv.emplace_back(args.argv[i]);
    }
    if (s.argv.front().empty()) {
        return fail("the command name is empty");
    }
    return "";
}

namespace {

// The TLS files: each one readable, and the private key readable by no one
// but its owner and group (a key the whole machine can read is no secret).
std::string check_tls_files(const raw_arguments &args, const system_probe &probe,
                            std::optional<tls_files> &out) {
    if (args.tls_certificate == nullptr || args.tls_certificate[0] == '\0') {
        return "";
    }
    tls_files files;
    files.certificate = args.tls_certificate;
    const bool own_key = args.tls_key != nullptr && args.tls_key[0] != '\0';
    files.key = own_key ? std::string(args.tls_key) : files.certificate;
    if (args.tls_client_ca != nullptr && args.tls_client_ca[0] != '\0') {
        files.client_ca = std::string(args.tls_client_ca);
    }
    const std::pair<const char *, const std::string *> named[] = {
        {"tls_certificate", &files.certificate},
        {"tls_key", &files.key},
        {"tls_client_ca", files.client_ca ? &*files.client_ca : nullptr}};
    for (const auto &[name, path] : named) {
        if (path != nullptr && !probe.readable_file_mode(*path)) {
            return std::string(name) + " " + quoted(*path) + " is not a file this process can read";
        }
    }
    constexpr unsigned others = 0007; // S_IRWXO
    if ((*probe.readable_file_mode(files.key) & others) != 0) {
        return own_key ? "the TLS key file " + quoted(files.key) +
                             " can be read by other users: make it readable by its owner alone "
                             "(chmod 600) and give it again"
                       : "the TLS key is in the certificate's file " + quoted(files.key) +
                             ", which other users can read: put the key in a file of its own, "
                             "readable by its owner alone (chmod 600), and name it with tls_key";
    }
    out = std::move(files);
    return "";
}

} // namespace

validation validate_arguments(const raw_arguments &args, const system_probe &probe) {
    validation result;
    auto fail = [&result](std::string message) {
        result.error = std::move(message);
        return result;
    };

    settings s;
    if (std::string error = check_basic_values(args, s); !error.empty()) {
        return fail(std::move(error));
    }
    if (std::string error = check_values(args, s); !error.empty()) {
        return fail(std::move(error));
    }

    if (args.cwd != nullptr && args.cwd[0] != '\0') {
        const std::string cwd = args.cwd;
        if (!probe.is_directory(cwd)) {
            return fail("the working directory " + quoted(cwd) + " is not an existing directory");
        }
        // Made absolute once, here: the command is looked up from it below,
        // and the child changes into exactly the directory that was checked.
        if (cwd.front() == '/') {
            s.cwd = cwd;
        } else if (const auto here = probe.current_directory()) {
            s.cwd = join_path(*here, cwd);
        } else {
            return fail("the working directory " + quoted(cwd) +
                        " is relative and the current directory is unknown: give an absolute path");
        }
    }

    if (std::string error = check_tls_files(args, probe, s.tls); !error.empty()) {
        return fail(std::move(error));
    }

    std::string why;
    auto program = find_program(s.argv.front(), s.cwd, probe, why);
    if (!program) {
        return fail("cannot run " + quoted(s.argv.front()) + ": " + why);
    }
    s.program = std::move(*program);

    result.value = std::move(s);
    return result;
}

std::string command_name(const settings &config) {
    const std::string &command = config.argv.front();
    return command.substr(command.rfind('/') + 1); // npos + 1 is 0: no slash
}

} // namespace pelicorn::console
