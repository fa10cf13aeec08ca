// Feeds arbitrary settings to their validation. The input's first byte holds
// flags (0x01: PATH is unset); the rest is split at NUL bytes into PATH, the
// setting_names text, then one field per setting in the order of
// pelicorn/settings.def, then the command line. A number is a field's decimal
// text (other bytes are hashed into one), a text field is null when empty and
// the empty text when it is "\x01". The machine is faked so that nothing
// outside the process is touched.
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
    bool holds_private_key(const std::string &p) const override {
        return p.find("key") != std::string::npos;
    }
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
void check_promises(const console::settings &s, const pelicorn_settings &given) {
    check_further_settings(s);
    require(given.port >= 0 && given.port <= 65535 && s.port == given.port);
    require(!s.argv.empty() && static_cast<int>(s.argv.size()) == given.argc);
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

bool has_non_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return true;
        }
    }
    return false;
}

bool non_ascii_text(const char *text) { return text != nullptr && has_non_ascii(text); }
bool non_ascii_text(long long) { return false; }

// The input's fields, taken in turn; those beyond its end are empty.
class fields {
public:
    explicit fields(std::string_view bytes) : fields_(split_at_nul(bytes)) {}

    const std::string &next() {
        static const std::string none;
        return at_ < fields_.size() ? fields_[at_++] : none;
    }
    void take(int &out) { out = port_from(next()); }
    void take(long long &out) { out = port_from(next()); }
    void take(const char *&out) {
        const std::string &field = next();
        out = field.empty() ? nullptr : field == "\x01" ? "" : field.c_str();
    }
    /// The fields not taken yet.
    std::vector<std::string> rest() const {
        return {fields_.begin() + static_cast<std::ptrdiff_t>(std::min(at_, fields_.size())),
                fields_.end()};
    }

private:
    std::vector<std::string> fields_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned flags = data[0];
    fields input(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));
    const std::string &path = input.next();
    pelicorn_settings given{};
    given.size = sizeof given;
    input.take(given.setting_names);
    // Whether non-ASCII bytes are in the logins alone: then none may reach a
    // message, which never holds a login.
    bool in_logins = false;
    bool elsewhere = has_non_ascii(path) || (given.setting_names && has_non_ascii(given.setting_names));
#define PELICORN_FIELD(type, field)
#define PELICORN_SETTING(type, field, name, kind, ...)                                            \
    input.take(given.field);                                                                      \
    (std::string_view(#kind) == "login" ? in_logins : elsewhere) |= non_ascii_text(given.field);
#include <pelicorn/settings.def>
#undef PELICORN_FIELD
#undef PELICORN_SETTING
    const std::vector<std::string> command = input.rest();
    std::vector<const char *> argv;
    for (const std::string &word : command) {
        argv.push_back(word.c_str());
        elsewhere |= has_non_ascii(word);
    }
    argv.push_back(nullptr);
    given.argc = static_cast<int>(command.size());
    given.argv = argv.data();
    const fake_probe probe((flags & 0x01) ? std::nullopt : std::optional<std::string>(path));

    const auto result = console::validate_settings(given, probe);
    // What needs no machine is checked alike with and without it.
    const std::string checked = console::check_settings(given);
    require(checked.empty() || checked == result.error);
    if (result.value) {
        require(result.error.empty());
        check_promises(*result.value, given);
    } else {
        require(!result.error.empty());
        require(!in_logins || elsewhere || !has_non_ascii(result.error));
    }
    return 0;
}
