// Validation of a console's settings (pelicorn_serve's, start_tty's) into a
// settings object: the one place each setting is checked, one check per row
// of pelicorn/settings.def. Pure: every
// question about the machine (is this a directory, an executable, what is
// PATH) goes through a system_probe, so tests and fuzzers can fake it.
#pragma once

#include "address.hpp"

#include <pelicorn/console.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

/// The bounds of the settings, stated once: validation enforces them and the
/// messages quote them.
namespace limits {
/// Whatever the descriptor limit, the system's pseudo-terminals (4,096 by
/// default) and process table are shared with everyone else on the machine.
constexpr int most_sessions = 512;
constexpr std::chrono::milliseconds default_grace{60'000};
constexpr std::chrono::milliseconds longest_grace{3'600'000};
constexpr std::chrono::milliseconds shortest_time_limit{1'000};
constexpr std::chrono::milliseconds longest_time_limit{30LL * 24 * 3'600'000};
constexpr std::size_t longest_title = 256;
constexpr int smallest_font = 6;
constexpr int largest_font = 72;
constexpr std::size_t longest_font_family = 256;
constexpr int most_scrollback = 100'000;
constexpr std::size_t longest_theme = 8 * 1024;
constexpr std::size_t longest_frame_ancestors = 2 * 1024;
constexpr std::size_t longest_allow_hosts = 2 * 1024;
constexpr std::size_t longest_trusted_proxies = 2 * 1024;
constexpr std::size_t longest_header_name = 64;
constexpr std::size_t longest_node_name = 64;
constexpr std::size_t longest_viewers = 16 * 1024;
/// Proxies and load balancers cut WebSockets idle for 30 to 100 s.
constexpr std::chrono::milliseconds default_ping_interval{30'000};
constexpr std::chrono::milliseconds shortest_ping_interval{1'000};
constexpr std::chrono::milliseconds longest_ping_interval{3'600'000};
/// Pages a shared session takes unless the operator says: each costs the
/// command's output once more, and a presence message lists them all.
constexpr int default_viewers = 32;
constexpr int most_viewers = 1'000;
/// A recording's file holds its header and a marker saying why it ends.
constexpr long long smallest_recording = 4 * 1024;
constexpr std::size_t longest_record_path = 4 * 1024;
} // namespace limits

/// The page's look as the operator chose it; unset parts keep the page's defaults.
struct page_options {
    std::optional<std::string> title;                ///< the page's title until the program sets one
    std::optional<int> font_size;                    ///< CSS pixels
    std::optional<std::string> font_family;          ///< a CSS font-family list
    std::optional<std::string> theme_name;           ///< "light" or "dark"
    std::map<std::string, std::string> theme_colors; ///< an xterm.js theme: key to CSS colour
    std::optional<int> scrollback;                   ///< lines kept above the screen
    bool once = false; ///< the console serves one session: the page cannot start another
    bool clipboard_writes = false; ///< programs may put text on a writer's clipboard (OSC 52)
    bool screen_reader = false;    ///< the page starts in xterm.js's screen reader mode
    bool file_transfer = true;     ///< a writer's page may offer to move files (rz, sz, trz, tsz)

    /// True when nothing was chosen: the page is served as built.
    bool empty() const {
        return !title && !font_size && !font_family && !theme_name && theme_colors.empty() &&
               !scrollback && !once && !clipboard_writes && !screen_reader &&
               file_transfer;
    }
};

/// The files of a console that serves HTTPS.
struct tls_files {
    std::string certificate;              ///< PEM certificate chain
    std::string key;                      ///< PEM private key (may be the certificate's file)
    std::optional<std::string> client_ca; ///< PEM CAs a client's certificate must chain to
};

/// What kind of place the console listens on.
enum class listen_kind {
    address,        ///< an IPv4 or IPv6 address literal
    interface_name, ///< a network interface name, resolved to its address when listening
    unix_socket,    ///< a UNIX domain socket path
};

/// How messages name each setting: by its name (pelicorn.serve's keyword),
/// unless the caller said how its user gave it (an option, a key of a file).
class setting_names {
public:
    /// From pelicorn_settings' setting_names: lines of a setting's name, a
    /// space and how to name it; null names every setting by its name.
    explicit setting_names(const char *spelled = nullptr);
    /// How a message names the setting `name`.
    std::string operator()(std::string_view name) const;

private:
    std::map<std::string, std::string, std::less<>> spelled_;
};

/// Validated settings; owns copies of everything it keeps.
struct settings {
    setting_names names;                   ///< how messages name the settings
    bool writable = true;                  ///< input reaches the command
    bool once = false;                     ///< one session, then start_tty returns
    std::uint16_t port = 0;                ///< TCP port (unused for a UNIX socket)
    listen_kind kind = listen_kind::address; ///< how listen_on is to be read
    std::string listen_on = "127.0.0.1";   ///< address literal, interface name or socket path
    std::optional<std::string> credential; ///< "user:password" when authentication is on
    std::string cwd;                       ///< absolute working directory for the command; empty: inherit
    std::vector<std::string> argv;         ///< the command line, at least one entry
    std::string program;                   ///< argv[0] resolved through PATH, as passed to execve

    int max_sessions = 0;                  ///< most sessions at once; 0: from the descriptor limit
    std::optional<std::chrono::milliseconds> idle_timeout; ///< hang up a session quiet this long
    std::optional<std::chrono::milliseconds> session_time; ///< hang up a session this old
    std::chrono::milliseconds grace = limits::default_grace; ///< hold without a page; 0: no resuming
    page_options page;                     ///< the page's title and look
    std::vector<std::string> frame_ancestors; ///< CSP sources that may frame the page; none: 'none'
    std::optional<tls_files> tls;          ///< set: HTTPS and WSS only
    std::vector<std::string> allowed_hosts; ///< Host names accepted besides loopback ("*.x" for subdomains)
    std::chrono::milliseconds ping_interval = limits::default_ping_interval; ///< ping a quiet client
    std::optional<std::string> auth_header; ///< the header a trusted proxy names the user in
    std::vector<address_block> trusted_proxies; ///< whose X-Forwarded-For and user header count
    std::optional<std::string> node;       ///< this console's name for a load balancer; unset: HOST-PORT
    bool shared = false;                   ///< every page joins the console's one session
    int max_viewers = limits::default_viewers; ///< most pages a shared session takes
    std::optional<std::string> viewer_credential; ///< "user:password" of a login that only watches
    std::vector<std::string> viewers;      ///< users named by a proxy or certificate who only watch
    std::optional<std::string> record;     ///< the directory sessions are recorded into (absolute)
    bool record_input = false;             ///< recordings hold the input typed with echo on
    bool file_transfer = true;             ///< a writer's page may take a transfer the command offers
    std::uint64_t record_max_size = 0;     ///< most bytes of a recording; 0: no limit
};

/// The questions validation asks about the machine.
class system_probe {
public:
    virtual ~system_probe() = default;
    /// True when path names an existing directory.
    virtual bool is_directory(const std::string &path) const = 0;
    /// True when path names a regular file that this process may execute.
    virtual bool is_executable_file(const std::string &path) const = 0;
    /// The PATH variable, or nullopt when it is not set.
    virtual std::optional<std::string> path_variable() const = 0;
    /// This process's working directory (absolute), or nullopt when unknown.
    virtual std::optional<std::string> current_directory() const = 0;
    /// The permission bits of a regular file this process can read, or
    /// nullopt when path names none.
    virtual std::optional<unsigned> readable_file_mode(const std::string &path) const = 0;
    /// True when the file at path holds a PEM private key (see
    /// holds_pem_private_key).
    virtual bool holds_private_key(const std::string &path) const = 0;
};

/// True when PEM text holds a private key's block: a line such as
/// "-----BEGIN PRIVATE KEY-----" or "-----BEGIN EC PRIVATE KEY-----".
bool holds_pem_private_key(std::string_view text);

/// The result of validation: settings, or a message for the log (no "pelicorn: " prefix).
struct validation {
    std::optional<settings> value; ///< set when the arguments are valid
    std::string error;             ///< why they are not, when value is empty
};

/// Checks and copies the settings (pelicorn_serve's, read whole by
/// read_settings_struct). Never logs, never puts a login in a message.
validation validate_settings(const pelicorn_settings &given, const system_probe &probe);

/// The checks of validate_settings that ask nothing of the machine: the form
/// and range of every setting. Empty when they pass, else the reason.
std::string check_settings(const pelicorn_settings &given);

/// Finds a command the way execvp would (PATH when it has no slash), with
/// relative names taken from cwd when set. nullopt with a reason in why when not found.
std::optional<std::string> find_program(const std::string &name, const std::string &cwd,
                                        const system_probe &probe, std::string &why);

/// The command's name as the log and the hello's title show it: the last
/// part of argv[0].
std::string command_name(const settings &config);

} // namespace pelicorn::console
