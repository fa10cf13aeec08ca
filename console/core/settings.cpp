/*
 * Turns the caller's C struct of console settings into a checked settings object, or into one
 * message about the first thing found wrong. check_values runs the checks that need only the
 * struct; validate_settings then asks the system_probe about directories, TLS files and the
 * program. A check answers with an empty string for success and writes what it accepted through a
 * reference, so a failed run can leave a half-filled object, which is dropped. Messages spell
 * settings through setting_names, which is therefore filled first. The program is looked up last,
 * because the search starts from the working directory made absolute before it.
 */
#include "settings.hpp"

#include "address.hpp"
#include "http_checks.hpp"
#include "printable.hpp"
#include "text.hpp"
#include "utf8.hpp"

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

// Joins with exactly one slash added when dir lacks it: "/" and "ls" give "/ls", "/bin" and "ls"
// give "/bin/ls". An empty dir gives the name unchanged, not "/name", which would turn a relative
// path into an absolute one.
std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A path as the child will see it after chdir(cwd).
std::string from_cwd(const std::string &path, const std::string &cwd) {
    // An absolute path is unaffected by chdir, so it stays as it is. A relative one is put under
    // cwd: "bin/top" with cwd "/srv" becomes "/srv/bin/top". With no cwd the child stays where it
    // is, and the relative path already holds.
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    return cwd.empty() ? path : join_path(cwd, path);
}

} // namespace

// Finds the file to run the way execvp would, but from the directory the child will be in. A name
// with a slash is taken as a path; otherwise the PATH entries are tried from left to right and the
// first executable file wins. On failure `why` holds the reason, and on success it is left
// untouched.
std::optional<std::string> find_program(const std::string &name, const std::string &cwd,
                                        const system_probe &probe, std::string &why) {
    if (name.find('/') != std::string::npos) {
        // A slash anywhere rules out the PATH search, so "./run" with cwd "/srv" is looked for at
        // "/srv/./run" and nowhere else.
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
    // The test is <= so that an empty last entry is seen: for "/bin:" (size 5) the second round
    // starts at 5 and finds an empty entry, then start becomes 6 and the loop ends. An empty PATH
    // likewise gives one round, for the current directory.
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) {
            end = path_list.size();
        }
        std::string dir = path_list.substr(start, end - start);
        if (dir.empty()) {
            dir = "."; // an empty entry is the current directory
        }
        // A relative PATH entry means a directory under the child's cwd, not under the console's
        // own: entry "bin", name "top" and cwd "/srv" give "/srv/bin/top". Absolute entries come
        // through unchanged.
        const std::string candidate = from_cwd(join_path(dir, name), cwd);
        if (probe.is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    why = "not found in PATH";
    return std::nullopt;
}

namespace {

// A "user:password" login; `what` names it in the message, which never holds
// the credential itself (it may be the password alone).
std::string check_credential(const std::string &what, const char *text,
                             std::optional<std::string> &out) {
    // Null means no login was given and leaves `out` unset. An empty string is different: it goes
    // on, has no colon, and is refused.
    if (text == nullptr) {
        return "";
    }
    const std::string_view credential = text;
    // The first colon ends the user name, so a password may hold colons of its own: "ann:a:b" is
    // user "ann" with password "a:b".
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

// Writes whole seconds as seconds and everything else in full milliseconds, so that a refused
// value is never rounded to one that looks allowed: 90000 gives "90 s", 1500 gives "1500 ms".
std::string duration_text(long long ms) {
    if (ms % 1000 != 0) {
        return std::to_string(ms) + " ms";
    }
    return std::to_string(ms / 1000) + " s";
}

// A time limit: 0 is none, else within the bounds.
std::string check_time_limit(const std::string &name, long long ms,
                             std::optional<std::chrono::milliseconds> &out) {
    // Returning with `out` untouched is how "no limit" is stored: the optional stays empty, and no
    // zero duration is ever written to it.
    if (ms == 0) {
        return "";
    }
    if (ms < limits::shortest_time_limit.count() || ms > limits::longest_time_limit.count()) {
        return name + " must be from 1 s to 30 days (or 0 for none), not " +
               duration_text(ms);
    }
    out = std::chrono::milliseconds(ms);
    return "";
}

// Tells "not given" from "none": 0, which a zero-filled struct holds, takes the default grace,
// while PELICORN_ZERO asks for a real zero. Negative and overlong values are refused with `out`
// unchanged.
std::string check_grace(const std::string &name, long long ms, std::chrono::milliseconds &out) {
    if (ms == 0) {
        // PELICORN_ZERO has to be compared before the range test below, so that it is read as a
        // request for zero and not measured as a number of milliseconds.
        out = limits::default_grace;
    } else if (ms == PELICORN_ZERO) {
        out = std::chrono::milliseconds(0);
    } else if (ms < 0 || ms > limits::longest_grace.count()) {
        return name + " must be from 0 (no resuming) to 1 hour, not " + duration_text(ms);
    } else {
        out = std::chrono::milliseconds(ms);
    }
    return "";
}

// Shared by settings that hold free text. Null and "" both count as not given and leave `out`
// empty, so a caller that needs to know looks at `out` as well as at the error. The limit is in
// bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
std::string check_text(const std::string &name, const char *text, std::size_t longest,
                       std::optional<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view value = text;
    // Length is tested before content, so the message below, which quotes the value, never has to
    // carry an overlong text.
    if (value.size() > longest) {
        return name + " is longer than " + std::to_string(longest) + " bytes";
    }
    if (!utf8::is_display_text(value)) {
        return name + " " + quoted(value) + " must be UTF-8 text without control characters";
    }
    out = std::string(value);
    return "";
}

// A font-family list as CSS writes it: names, quoted or not, between commas.
std::string check_font_family(const std::string &name, const char *text,
                              std::optional<std::string> &out) {
    // Ends here in two cases: check_text refused the text, or it accepted that none was given. The
    // second returns an empty error, and the loop below must not run then, as `out` has no value
    // to read.
    if (std::string error = check_text(name, text, limits::longest_font_family, out);
        !error.empty() || !out) {
        return error;
    }
    for (char c : *out) {
        // These characters have a meaning of their own in CSS or HTML: they could end the
        // declaration, open a block or a tag, or start an escape. Quotes, commas and spaces stay
        // allowed because font lists are written with them.
        if (c == ';' || c == '{' || c == '}' || c == '<' || c == '>' || c == '\\') {
            return name + " " + quoted(*out) +
                   " must be a list of font names such as \"DejaVu Sans Mono\", monospace";
        }
    }
    return "";
}

// Checks a whole number where 0 means "not given" and leaves `out` empty. A setting whose real
// zero is meaningful passes zero_allowed, and its caller writes PELICORN_ZERO to ask for it; `out`
// then holds 0, which is not the same as being empty.
std::string check_count(const std::string &name, int value, int least, int most, bool zero_allowed,
                        std::optional<int> &out) {
    if (value == 0) {
        return "";
    }
    if (value == PELICORN_ZERO && zero_allowed) {
        out = 0;
        return "";
    }
    // PELICORN_ZERO comes this far when zero is not allowed, and is measured like other values.
    // The message turns it back into 0, the number the caller meant, and shows 0 as the lower
    // bound where zero is allowed, even though `least` is 1 or more for the settings that use
    // this.
    if (value < least || value > most) {
        return name + " must be " + std::to_string(zero_allowed ? 0 : least) + " to " +
               std::to_string(most) + ", not " +
               std::to_string(value == PELICORN_ZERO ? 0 : value);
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
    // True when `part` has no character outside `allowed`; an empty part passes, so callers see to
    // the length themselves where it matters.
    const auto all_of = [](std::string_view part, std::string_view allowed) {
        return part.find_first_not_of(allowed) == std::string_view::npos;
    };
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (text.empty() || text.size() > longest_colour) {
        return false;
    }
    if (text.front() == '#') {
        // CSS hex colours have 3 or 6 digits, or 4 or 8 with an alpha part. "#1b1d23" is 7 bytes
        // long, so it has 6 digits and goes on to the digit test; "#12345" has 5 and fails.
        const std::size_t digits = text.size() - 1;
        return (digits == 3 || digits == 4 || digits == 6 || digits == 8) &&
               all_of(text.substr(1), "0123456789abcdefABCDEF");
    }
    for (std::string_view function : {"rgb(", "rgba(", "hsl(", "hsla("}) {
        // The subtraction below cannot wrap: the prefix ends in '(' and the text in ')', so the
        // text is at least one byte longer than the prefix. "rgb(27, 29, 35)" has 15 bytes, and 15
        // - 4 - 1 leaves the 10 bytes "27, 29, 35".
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
    theme_reader(const std::string &name, std::string_view text) : name_(name), text_(text) {}

    // Walks the object from left to right and returns at the first fault, with an empty answer for
    // success. Pairs are stored as they are accepted, so after an error `colours` may hold the
    // ones before it. A key given twice keeps its last value.
    std::string read(std::map<std::string, std::string> &colours) {
        skip_space();
        if (!take('{')) {
            return name_ + " must be light, dark, or a JSON object of xterm.js theme colours";
        }
        skip_space();
        // Only an object with no pairs closes here. Inside the loop a key must follow a comma, so
        // {"red": "#f00",} is refused as having a malformed key.
        if (take('}')) {
            return finish();
        }
        for (;;) {
            std::string key, value;
            if (!read_string(key)) {
                return name_ + "'s JSON is malformed: a key must be a string without escapes";
            }
            skip_space();
            if (!take(':')) {
                return name_ + "'s JSON is malformed: a colon must follow " + quoted(key);
            }
            skip_space();
            if (!read_string(value)) {
                return name_ + "'s " + quoted(key) +
                       " must be a colour as a string, such as \"#1b1d23\"";
            }
            // The key is looked up after its value has been read, so a malformed value is reported
            // before an unknown key. Only the listed names ever reach `colours`.
            if (std::find(std::begin(theme_keys), std::end(theme_keys), key) ==
                std::end(theme_keys)) {
                return name_ + " has " + quoted(key) +
                       ", which is not an xterm.js theme colour (foreground, background, "
                       "cursor, black, brightBlack, ...)";
            }
            if (!is_colour(value)) {
                return name_ + "'s " + quoted(key) + " is " + quoted(value) +
                       ", which is not a CSS colour such as \"#1b1d23\" or \"rgb(27, 29, 35)\"";
            }
            colours[key] = value;
            skip_space();
            if (take('}')) {
                return finish();
            }
            if (!take(',')) {
                return name_ + "'s JSON is malformed: a comma or } must follow " + quoted(key);
            }
            skip_space();
        }
    }

private:
    // The closing brace must be the end of the text, save for white space. Otherwise a second
    // object or stray words after the first would be dropped without a message.
    std::string finish() {
        skip_space();
        return at_ == text_.size() ? "" : name_ + "'s JSON has text after its object";
    }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    // Steps over c if it is the next character. When it is not, or the text has ended, the
    // position stays put, which lets read() try '}' first and then ','.
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Reads from one quote to the next without unescaping. A value written a\"b would be cut at
    // the inner quote, but the piece before it ends in a backslash and is refused. On failure the
    // position may already have moved, so the caller has to stop, as read() does.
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
        return out.find('\\') == std::string::npos && utf8::is_display_text(out);
    }

    // A reference and a view, not copies: the name and the text must outlive the reader.
    // check_theme builds it as a temporary inside one expression, which meets this.
    const std::string &name_;
    std::string_view text_;
    // Index of the next unread byte. It moves forward only and never passes text_.size(), the
    // value finish() compares it with.
    std::size_t at_ = 0;
};

// Fills one of two page fields: theme_name for the words light and dark, theme_colors for a JSON
// object. Null or empty text touches neither. The two words are matched exactly, so "Dark" goes to
// the reader and fails there for want of a brace.
std::string check_theme(const std::string &name, const char *text, page_options &page) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view value = text;
    if (value == "light" || value == "dark") {
        page.theme_name = std::string(value);
        return "";
    }
    if (value.size() > limits::longest_theme) {
        return name + " is longer than " + std::to_string(limits::longest_theme) + " bytes";
    }
    return theme_reader(name, value).read(page.theme_colors);
}

// Calls take(word) for each word of a list separated by spaces or commas;
// the first non-empty answer stops it.
template <class Take> std::string for_each_word(std::string_view list, Take take) {
    std::size_t at = 0;
    // Runs of separators are skipped one at a time, so "a, b" gives "a" and "b" with no empty word
    // between them, and a list of separators alone calls take not once.
    while (at < list.size()) {
        if (list[at] == ' ' || list[at] == ',') {
            ++at;
            continue;
        }
        // npos is the largest size_t, so the smaller of the two results is the nearest separator,
        // and it is npos only when neither is left, that is, at the last word.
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
    // Tested after the wildcard is removed, so "*." alone is refused as empty. A bare "*" has no
    // such prefix and fails the character test below. 253 bytes is the longest a DNS name can be
    // in text form.
    if (host.empty() || host.size() > 253) {
        return false;
    }
    // An IPv6 address has colons, which the character test below would refuse, so it is recognised
    // by its brackets and judged without them.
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
    // The last colon starts a port only if it comes after the bracket. In "[::1]:8080" the bracket
    // is at 4 and the colon at 5, so the port is 8080; in "[::1]" the last colon is at 2, inside
    // the address, and the whole text is the host.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = rest.substr(colon + 1);
        // The order matters: with one to five digits and nothing else established, std::stoi can
        // neither throw nor overflow, and the comparison then refuses 65536 to 99999.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) > 65535) {
            return false;
        }
        host = rest.substr(0, colon);
    }
    return is_host_name(host);
}

std::string check_frame_ancestors(const std::string &name, const char *text,
                                  std::vector<std::string> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view list = text;
    if (list.size() > limits::longest_frame_ancestors) {
        return name + " is longer than " +
               std::to_string(limits::longest_frame_ancestors) + " bytes";
    }
    // Sources are stored as they are accepted, in the order given and with their spelling kept.
    // The first one refused ends the walk, with the earlier ones already in `out`.
    return for_each_word(list, [&](std::string_view source) -> std::string {
        if (!is_frame_source(source)) {
            return name + " has " + quoted(source) +
                   ": give origins such as https://dashboard.example.org (scheme, host, "
                   "optional port) or 'self', separated by spaces; a bare * or scheme would "
                   "let any site frame the console";
        }
        out.emplace_back(source);
        return "";
    });
}

// -- reach: host names, keep-alive, TLS --------------------------------------

std::string check_allow_hosts(const std::string &name, const char *text,
                              std::vector<std::string> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view list = text;
    if (list.size() > limits::longest_allow_hosts) {
        return name + " is longer than " + std::to_string(limits::longest_allow_hosts) + " bytes";
    }
    return for_each_word(list, [&](std::string_view host) -> std::string {
        // A port is refused because a colon is not a host name character; "[::1]" still passes,
        // through the bracket case of is_host_name.
        if (!is_host_name(host)) {
            return name + " has " + quoted(host) +
                   ": give a host name such as console.example.org, or *.example.org for "
                   "its subdomains (no port, no scheme; a bare * would let DNS rebinding in)";
        }
        // Host names mean the same in either case, so one lowercase form is kept.
        out.push_back(text::ascii_lower(host));
        return "";
    });
}

std::string check_ping_interval(const std::string &name, long long ms,
                                std::chrono::milliseconds &out) {
    // Zero means "not given" and leaves the interval that `out` already holds, so the default is
    // the one settings starts with.
    if (ms == 0) {
        return "";
    }
    if (ms < limits::shortest_ping_interval.count() ||
        ms > limits::longest_ping_interval.count()) {
        // If PELICORN_ZERO is refused, the message shows it as the 0 the caller asked for.
        return name + " must be from 1 s to 1 hour, not " +
               duration_text(ms == PELICORN_ZERO ? 0 : ms);
    }
    out = std::chrono::milliseconds(ms);
    return "";
}

std::string check_trusted_proxies(const std::string &name, const char *text,
                                  std::vector<address_block> &out) {
    if (text == nullptr) {
        return "";
    }
    const std::string_view list = text;
    if (list.size() > limits::longest_trusted_proxies) {
        return name + " is longer than " +
               std::to_string(limits::longest_trusted_proxies) + " bytes";
    }
    // Entries are kept in parsed form, a single address as well as a network, so no text has to be
    // read again after this. The first entry that does not parse ends the walk.
    return for_each_word(list, [&](std::string_view entry) -> std::string {
        const auto block = parse_address_block(entry);
        if (!block) {
            return name + " has " + quoted(entry) +
                   ": give the proxy's address (127.0.0.1, ::1) or a network such as "
                   "10.0.0.0/8, without host bits beyond its prefix";
        }
        out.push_back(*block);
        return "";
    });
}

// The header a trusted proxy names the user in: a header name, and none that
// means something else to the console or to proxies.
std::string check_auth_header(const std::string &setting, const char *text,
                              std::optional<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view name = text;
    // Length and characters are settled together before the reserved names are looked at. The set
    // is narrower than what HTTP allows in a header name: letters, digits, dash and underscore.
    const bool token = name.size() <= limits::longest_header_name &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789-_") == std::string_view::npos;
    if (!token) {
        return setting + " " + quoted(name) +
               " must be a header name such as X-Forwarded-User or Remote-User";
    }
    // HTTP header names ignore case, so "Cookie" and "COOKIE" must both meet the reserved
    // "cookie". The lowercase copy serves this comparison alone; what is stored below keeps the
    // caller's spelling.
    const std::string lower = text::ascii_lower(name);
    for (const char *reserved : {"host", "authorization", "origin", "cookie", "x-forwarded-for",
                                 "x-forwarded-host", "upgrade", "connection"}) {
        if (lower == reserved) {
            return setting + " cannot be " + quoted(name) +
                   ", which means something else: use X-Forwarded-User, Remote-User or the "
                   "like";
        }
    }
    out = std::string(name);
    return "";
}

// A console's name among several: a cookie value and an nginx map key as it is.
std::string check_node(const std::string &setting, const char *text,
                       std::optional<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    const std::string_view name = text;
    // Empty text was already taken as "not given" above, so a stored name has at least one
    // character. A space, a semicolon or a non-ASCII letter is refused, and nothing has to be
    // escaped where the name is used.
    if (name.size() > limits::longest_node_name ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string_view::npos) {
        return setting + " " + quoted(name) +
               " must be a name of letters, digits, dots, dashes and underscores, at most " +
               std::to_string(limits::longest_node_name) + " bytes";
    }
    out = std::string(name);
    return "";
}

// -- roles: the logins and users that watch without typing -------------------

// Users named by a trusted proxy or a client certificate who only watch: one
// per line, as names may hold spaces (a certificate's common name often does).
std::string check_user_names(const std::string &setting, const char *text,
                             std::vector<std::string> &out) {
    if (text == nullptr || text[0] == '\0') {
        return "";
    }
    std::string_view list = text;
    if (list.size() > limits::longest_viewers) {
        return setting + " is longer than " + std::to_string(limits::longest_viewers) + " bytes";
    }
    while (!list.empty()) {
        // The last line may have no newline, so both the line's end and the step past it are
        // capped at the size. For "ann\nbob", end is 3 and 4 bytes go; then end is 3 again and the
        // 3 bytes left go, which ends the loop.
        const std::size_t end = std::min(list.find('\n'), list.size());
        const std::string_view name = text::trim(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
        // Blank lines are passed over, so a trailing newline or an empty line between names is no
        // error.
        if (name.empty()) {
            continue;
        }
        if (!http_checks::is_user_name(name)) {
            return setting + " has " + quoted(name) + ", which is not a user name: give names " +
                   "of UTF-8 text without control characters, at most " +
                   std::to_string(http_checks::longest_user_name) + " bytes each";
        }
        out.emplace_back(name);
    }
    return "";
}

// -- where the console listens -----------------------------------------------

// Digits and dots only, with a dot: someone meant an IPv4 address.
bool looks_like_ipv4(std::string_view text) {
    return text.find('.') != std::string_view::npos &&
           text.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Sorts one text into three kinds of place: socket path, address or interface name. The order of
// the tests decides, because the forms overlap; a name that fits several goes to the first that
// takes it. listen_on is written before the tests, so after an error it holds the refused text.
std::string check_listen_place(const std::string &name, const char *given, settings &s) {
    // People type "localhost" for this machine; it means loopback, as the default does.
    if (given == nullptr || std::string_view(given) == "localhost") {
        s.kind = listen_kind::address;
        s.listen_on = "127.0.0.1";
        return "";
    }
    const std::string_view text = given;
    s.listen_on = std::string(text);
    // A slash settles it, as neither an address nor an interface name accepted here can hold one.
    // A socket in the current directory therefore has to be written "./name".
    if (text.find('/') != std::string_view::npos) {
        if (text.size() > max_socket_path) {
            return name + " " + quoted(text) + " is a UNIX socket path longer than " +
                   std::to_string(max_socket_path) + " bytes";
        }
        if (text.back() == '/') {
            return name + " " + quoted(text) + " names a directory: give the socket's path";
        }
        s.kind = listen_kind::unix_socket;
    } else if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
               is_address_literal(text.substr(1, text.size() - 2))) {
        s.kind = listen_kind::address; // a bracketed IPv6 address
        s.listen_on = std::string(text.substr(1, text.size() - 2));
    } else if (is_address_literal(text)) {
        s.kind = listen_kind::address;
    } else if (looks_like_ipv4(text)) {
        return name + " " + quoted(text) +
               " is not an IPv4 address: give four numbers from 0 to 255, such as 192.168.1.20";
    } else if (is_interface_name(text)) {
        s.kind = listen_kind::interface_name;
    } else {
        return name + " " + quoted(text) +
               " is neither an IP address, a network interface name, nor a UNIX socket path "
               "(a path must contain a slash)";
    }
    return "";
}

// -- each setting's check, by its field --------------------------------------
//
// check_FIELD(name, value, s) checks the field's value alone and keeps it in
// s; `name` is how the message names the setting. What one setting asks of
// another is checked after all of them, in check_relations.

std::string check_read_only(const std::string &, int value, settings &s) {
    // The struct states the restriction and settings the permission, so the value is turned round:
    // a struct left at zero gives a console that can be typed into.
    s.writable = value == 0;
    return "";
}

std::string check_once(const std::string &, int value, settings &s) {
    s.once = value != 0;
    s.page.once = s.once; // its page says so once the session ends: there is no other
    return "";
}

std::string check_port(const std::string &name, int value, settings &s) {
    if (value < 0 || value > 65535) {
        return name + " must be 0 to 65535 (0 lets the system choose), not " +
               std::to_string(value);
    }
    // The range test above makes this cast exact; without it 65536 would become 0 and quietly mean
    // "let the system choose".
    s.port = static_cast<std::uint16_t>(value);
    return "";
}

std::string check_interface(const std::string &name, const char *value, settings &s) {
    return check_listen_place(name, value, s);
}

std::string check_credential(const std::string &name, const char *value, settings &s) {
    // Not a recursion: the type of the third argument picks the overload above, which fills the
    // optional. The same holds for the other pairs of this kind, where the one taking settings
    // only says which field to fill.
    return check_credential(name, value, s.credential);
}

// Whether the directory exists is the machine's to say (validate_settings).
std::string check_cwd(const std::string &, const char *value, settings &s) {
    // Null and "" both end up as an empty cwd, which check_working_directory and find_program read
    // as "no directory given".
    s.cwd = value != nullptr ? value : "";
    return "";
}

std::string check_max_sessions(const std::string &name, int value, settings &s) {
    // check_count reports "not given" by an empty optional, while max_sessions is a plain number,
    // so the answer passes through a local and an absent setting becomes 0.
    std::optional<int> most;
    std::string error = check_count(name, value, 1, limits::most_sessions, false, most);
    s.max_sessions = most.value_or(0);
    return error;
}

std::string check_idle_timeout_ms(const std::string &name, long long value, settings &s) {
    return check_time_limit(name, value, s.idle_timeout);
}

std::string check_session_time_ms(const std::string &name, long long value, settings &s) {
    return check_time_limit(name, value, s.session_time);
}

std::string check_grace_ms(const std::string &name, long long value, settings &s) {
    return check_grace(name, value, s.grace);
}

std::string check_title(const std::string &name, const char *value, settings &s) {
    return check_text(name, value, limits::longest_title, s.page.title);
}

std::string check_font_size(const std::string &name, int value, settings &s) {
    return check_count(name, value, limits::smallest_font, limits::largest_font, false,
                       s.page.font_size);
}

std::string check_font_family(const std::string &name, const char *value, settings &s) {
    return check_font_family(name, value, s.page.font_family);
}

std::string check_theme(const std::string &name, const char *value, settings &s) {
    return check_theme(name, value, s.page);
}

std::string check_scrollback(const std::string &name, int value, settings &s) {
    // Zero is a real choice here, unlike for font_size: PELICORN_ZERO stores 0 lines, while a
    // plain 0 leaves the setting empty.
    return check_count(name, value, 1, limits::most_scrollback, true, s.page.scrollback);
}

std::string check_frame_ancestors(const std::string &name, const char *value, settings &s) {
    return check_frame_ancestors(name, value, s.frame_ancestors);
}

// The TLS files' paths, for the machine's checks (validate_settings). The
// certificate's row comes first: the others need it.
bool is_set(const char *text) { return text != nullptr && text[0] != '\0'; }

std::string check_tls_certificate(const std::string &, const char *value, settings &s) {
    // Creating s.tls is what turns TLS on for the checks that follow. Without a certificate it
    // stays empty, and check_tls_key and check_tls_client_ca refuse their files, so a key can
    // never be given and then ignored.
    if (is_set(value)) {
        s.tls.emplace().certificate = value;
    }
    return "";
}

std::string check_tls_key(const std::string &name, const char *value, settings &s) {
    if (!is_set(value)) {
        return "";
    }
    if (!s.tls) {
        return name + " needs " + s.names("tls_certificate") + ": give the certificate's file too";
    }
    s.tls->key = value;
    return "";
}

std::string check_tls_client_ca(const std::string &name, const char *value, settings &s) {
    if (!is_set(value)) {
        return "";
    }
    if (!s.tls) {
        return name + " needs " + s.names("tls_certificate") +
               ": client certificates are asked for over TLS only";
    }
    s.tls->client_ca = value;
    return "";
}

std::string check_allow_hosts(const std::string &name, const char *value, settings &s) {
    return check_allow_hosts(name, value, s.allowed_hosts);
}

std::string check_ping_interval_ms(const std::string &name, long long value, settings &s) {
    return check_ping_interval(name, value, s.ping_interval);
}

std::string check_auth_header(const std::string &name, const char *value, settings &s) {
    return check_auth_header(name, value, s.auth_header);
}

std::string check_trusted_proxies(const std::string &name, const char *value, settings &s) {
    return check_trusted_proxies(name, value, s.trusted_proxies);
}

std::string check_node(const std::string &name, const char *value, settings &s) {
    return check_node(name, value, s.node);
}

std::string check_shared(const std::string &, int value, settings &s) {
    s.shared = value != 0;
    return "";
}

std::string check_max_viewers(const std::string &name, int value, settings &s) {
    std::optional<int> most;
    std::string error = check_count(name, value, 1, limits::most_viewers, false, most);
    // An absent setting takes the default, not 0 as max_sessions does.
    s.max_viewers = most.value_or(limits::default_viewers);
    return error;
}

std::string check_viewer_credential(const std::string &name, const char *value, settings &s) {
    return check_credential(name, value, s.viewer_credential);
}

std::string check_viewers(const std::string &name, const char *value, settings &s) {
    return check_user_names(name, value, s.viewers);
}

std::string check_record(const std::string &name, const char *value, settings &s) {
    if (value == nullptr || value[0] == '\0') {
        return "";
    }
    if (std::string_view(value).size() > limits::longest_record_path) {
        return name + " is longer than " + std::to_string(limits::longest_record_path) + " bytes";
    }
    // Set only to text that is not empty, which check_recording_directory relies on when it looks
    // at the first character.
    s.record = std::string(value);
    return "";
}

std::string check_record_input(const std::string &, int value, settings &s) {
    s.record_input = value != 0;
    return "";
}

std::string check_record_max_size(const std::string &name, long long value, settings &s) {
    // Zero stands for no limit and passes. check_relations also reads a stored 0 as "not given",
    // so it asks for a record directory only when a limit was set.
    if (value != 0 && value < limits::smallest_recording) {
        return name + " must be at least " + std::to_string(limits::smallest_recording) +
               " bytes (or 0 for no limit), not " + std::to_string(value);
    }
    s.record_max_size = static_cast<std::uint64_t>(value);
    return "";
}

std::string check_clipboard_writes(const std::string &, int value, settings &s) {
    s.page.clipboard_writes = value != 0;
    return "";
}

std::string check_screen_reader(const std::string &, int value, settings &s) {
    s.page.screen_reader = value != 0;
    return "";
}

std::string check_no_file_transfer(const std::string &, int value, settings &s) {
    s.file_transfer = value == 0;
    return "";
}

// -- what settings ask of each other ------------------------------------------

std::string check_relations(const setting_names &names, settings &s) {
    // Only a page that may type can take a transfer: a read-only console's
    // pages never offer one.
    s.page.file_transfer = s.file_transfer && s.writable;
    if (s.auth_header && s.trusted_proxies.empty()) {
        return names("auth_header") + " needs " + names("trusted_proxies") +
               ": the addresses of the proxies that set it (from any other address the "
               "header is refused)";
    }
    // The viewers' login beside the writers': without one for the writers
    // anyone could type, and one equal to it would make everyone a writer.
    if (s.viewer_credential && !s.credential) {
        return names("viewer_credential") + " needs " + names("credential") +
               ": without a writers' login, anyone who can reach the console could type; set " +
               names("credential") + " too";
    }
    // Reading s.credential is allowed here because the test above has already returned for a
    // viewer login without a writers' one.
    if (s.viewer_credential && *s.viewer_credential == *s.credential) {
        return names("viewer_credential") + " is the same as " + names("credential") +
               ": give viewers a user name and password of their own";
    }
    // Both settings only qualify a recording, so each is refused without a directory rather than
    // ignored. A recording limit of 1000000 with no record set, for instance, ends in this
    // message.
    for (const auto &[name, given] : {std::pair{"record_input", s.record_input},
                                      std::pair{"record_max_size", s.record_max_size != 0}}) {
        if (given && !s.record) {
            return names(name) + " needs " + names("record") +
                   ": give the directory recordings go to";
        }
    }
    // Viewers are picked by user name, and a name comes from one of two places: the proxy's header
    // or a client certificate. TLS alone is not enough, as it names nobody without a client CA, so
    // client_ca is asked for as well.
    if (!s.viewers.empty() && !s.auth_header && !(s.tls && s.tls->client_ca)) {
        return names("viewers") + " needs " + names("auth_header") + " or " +
               names("tls_client_ca") +
               ": it names users that a trusted proxy or a client certificate names, and "
               "without either no user is named so; for a login that only watches, set " +
               names("viewer_credential");
    }
    return "";
}

// The command line: at least a name, and no null entry before argc.
std::string check_command(const pelicorn_settings &given, settings &s) {
    if (given.argc <= 0 || given.argv == nullptr) {
        return "no command given: the command line is empty";
    }
    // argc is known to be positive here, so the cast to an unsigned size cannot wrap. The words
    // are copied into strings of their own, and s does not depend on the caller's array
    // afterwards.
    s.argv.reserve(static_cast<std::size_t>(given.argc));
    for (int i = 0; i < given.argc; ++i) {
        if (given.argv[i] == nullptr) {
            return "the command line has a missing (null) entry at position " + std::to_string(i);
        }
        s.argv.emplace_back(given.argv[i]);
    }
    // There is at least one entry, as argc was above zero. Only the command's name must have text;
    // empty arguments after it are valid and kept.
    if (s.argv.front().empty()) {
        return "the command name is empty";
    }
    return "";
}

// Every check that needs nothing from the machine: each setting's in the
// order of the table, the command's, then what they ask of each other; the
// first failure is the answer.
std::string check_values(const pelicorn_settings &given, settings &s) {
    // Must come before the checks: their messages ask s.names for the spelling the caller's users
    // know.
    s.names = setting_names(given.setting_names);
#define PELICORN_FIELD(type, field)
// Each row of the table becomes one call. `field` picks both the member of the struct and the
// function, so a field port calls check_port with given.port, and `name` is the key for its
// spelling. A new row therefore does not compile until a check_FIELD with a matching value type
// exists. PELICORN_FIELD rows expand to nothing and are not checked here.
#define PELICORN_SETTING(type, field, name, ...)                                                  \
    if (std::string error = check_##field(s.names(#name), given.field, s); !error.empty()) {      \
        return error;                                                                              \
    }
#include <pelicorn/settings.def>
#undef PELICORN_FIELD
#undef PELICORN_SETTING
    if (std::string error = check_command(given, s); !error.empty()) {
        return error;
    }
    // Runs after the whole table, since it compares fields that different rows fill in.
    return check_relations(s.names, s);
}

// The TLS files: each one readable, and the private key readable by no one
// but its owner and group (a key the whole machine can read is no secret).
std::string check_tls_files(const system_probe &probe, settings &s) {
    if (!s.tls) {
        return "";
    }
    tls_files &files = *s.tls;
    // Remembered before the next lines fill in the key's path: from then on files.key is never
    // empty, and the messages below could not tell which of the two settings the user has to
    // change.
    const bool own_key = !files.key.empty();
    if (!own_key) {
        // One PEM file may hold both the certificate and its key, so with no key file named the
        // certificate's is used for both.
        files.key = files.certificate;
    }
    const std::pair<const char *, const std::string *> named[] = {
        {"tls_certificate", &files.certificate},
        {"tls_key", &files.key},
        {"tls_client_ca", files.client_ca ? &*files.client_ca : nullptr}};
    for (const auto &[name, path] : named) {
        // A null path is a client CA that was not given. When one file serves as certificate and
        // key it is asked about twice, but the certificate's row comes first, so the message names
        // the setting the user really gave.
        if (path != nullptr && !probe.readable_file_mode(*path)) {
            return s.names(name) + " " + quoted(*path) + " is not a file this process can read";
        }
    }
    // Before the key's mode: a file with no key in it is the first thing
    // to set right, whoever may read it.
    if (!probe.holds_private_key(files.key)) {
        return own_key ? s.names("tls_key") + " " + quoted(files.key) +
                             " holds no private key (a PEM block such as -----BEGIN PRIVATE "
                             "KEY-----): give the file of the certificate's key"
                       : s.names("tls_certificate") + " " + quoted(files.key) +
                             " holds the certificate but not its private key: give the key's "
                             "file with " + s.names("tls_key");
    }
    constexpr unsigned others = 0007; // S_IRWXO
    // Tests the last octal digit of the mode: 0640 & 0007 is 0 and passes, with group access left
    // to the owner's judgement, while 0644 & 0007 is 4 and is refused.
    if ((*probe.readable_file_mode(files.key) & others) != 0) {
        return own_key ? s.names("tls_key") + " " + quoted(files.key) +
                             " can be read by other users: make it readable by its owner alone "
                             "(chmod 600) and give it again"
                       : "the TLS key is in the certificate's file " + quoted(files.key) +
                             ", which other users can read: put the key in a file of its own, "
                             "readable by its owner alone (chmod 600), and name it with " +
                             s.names("tls_key");
    }
    return "";
}

// The working directory, made absolute once, here: the command is looked up
// from it, and the child changes into exactly the directory that was checked.
std::string check_working_directory(const system_probe &probe, settings &s) {
    if (s.cwd.empty()) {
        return "";
    }
    // A copy, because s.cwd may be replaced below while the messages are to quote what the user
    // wrote.
    const std::string cwd = s.cwd;
    if (!probe.is_directory(cwd)) {
        return s.names("cwd") + " " + quoted(cwd) + " is not an existing directory";
    }
    if (cwd.front() == '/') {
        return "";
    }
    if (const auto here = probe.current_directory()) {
        // With the console in "/srv", "work" becomes "/srv/work". find_program then builds
        // absolute candidates from it.
        s.cwd = join_path(*here, cwd);
        return "";
    }
    return s.names("cwd") + " " + quoted(cwd) +
           " is relative and the current directory is unknown: give an absolute path";
}

// The recordings' directory, made absolute once, here: sessions make their
// files in it long after. Whether it can be written is asked when the
// console starts (system/recording_file), as it may have to be made.
std::string check_recording_directory(const system_probe &probe, settings &s) {
    if (!s.record || s.record->front() == '/') {
        return "";
    }
    if (const auto here = probe.current_directory()) {
        // Relative to the console's own current directory, not to the cwd setting, which is for
        // the command alone.
        s.record = join_path(*here, *s.record);
        return "";
    }
    return s.names("record") + " " + quoted(*s.record) +
           " is relative and the current directory is unknown: give an absolute path";
}

} // namespace

// Reads lines of the form "name spelling", split at the first space, so a spelling may hold spaces
// itself: "port --port" makes messages about port say "--port". Lines without a space, or with
// nothing on one side of it, are skipped. Spellings go through printable() because they end up in
// messages.
setting_names::setting_names(const char *spelled) {
    if (spelled == nullptr) {
        return;
    }
    std::string_view lines = spelled;
    while (!lines.empty()) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && space > 0 && space + 1 < line.size()) {
            spelled_.emplace(std::string(line.substr(0, space)),
                             printable(line.substr(space + 1)));
        }
    }
}

// A name without a spelling of its own answers as itself, so a message can always be built, even
// when the caller gave no names at all.
std::string setting_names::operator()(std::string_view name) const {
    const auto found = spelled_.find(name);
    return found == spelled_.end() ? std::string(name) : found->second;
}

// The checks that need no machine, for a caller that wants the message alone. The filled settings
// are thrown away, and an empty answer does not promise that directories, files or the program
// exist.
std::string check_settings(const pelicorn_settings &given) {
    settings ignored;
    return check_values(given, ignored);
}

// Runs the stages in order, each only while there is no error, and hands over the settings only
// when all have passed: the result has either an error or a value. The working directory has to
// come before find_program, which searches from s.cwd.
validation validate_settings(const pelicorn_settings &given, const system_probe &probe) {
    validation result;
    settings s;
    result.error = check_values(given, s);
    if (result.error.empty()) {
        result.error = check_working_directory(probe, s);
    }
    if (result.error.empty()) {
        result.error = check_recording_directory(probe, s);
    }
    if (result.error.empty()) {
        result.error = check_tls_files(probe, s);
    }
    if (result.error.empty()) {
        std::string why;
        // argv has a first entry that is not empty, as check_command saw to it. The path found
        // goes to s.program, and argv keeps the name as it was typed.
        if (auto program = find_program(s.argv.front(), s.cwd, probe, why)) {
            s.program = std::move(*program);
        } else {
            result.error = "cannot run " + quoted(s.argv.front()) + ": " + why;
        }
    }
    if (result.error.empty()) {
        result.value = std::move(s);
    }
    return result;
}

// Looks for a line with both "-----BEGIN " and, later on, "PRIVATE KEY-----", so the words between
// do not matter: "BEGIN PRIVATE KEY" and "BEGIN RSA PRIVATE KEY" both count. In a file with a
// certificate first, the "BEGIN CERTIFICATE" line fails and the search goes on from the byte after
// its start.
bool holds_pem_private_key(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ", end = "PRIVATE KEY-----";
    for (std::size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at + 1)) {
        // Held to one line, so that the start of a certificate and the end of some later key
        // header cannot match together. If no newline follows, the length comes out larger than
        // what is left, and substr cuts it to the end.
        const std::string_view line = text.substr(at, text.find('\n', at) - at);
        if (line.find(end) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// The last part of the command's path: "/usr/bin/top" gives "top". The settings must have passed
// the checks, as argv.front() needs at least one entry.
std::string command_name(const settings &config) {
    const std::string &command = config.argv.front();
    return command.substr(command.rfind('/') + 1); // npos + 1 is 0: no slash
}

} // namespace pelicorn::console
