#include "core/settings.hpp"
#include "core/settings_struct.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace pc = pelicorn::console;

namespace {

// A machine with a few known directories and executables.
class fake_probe : public pc::system_probe {
public:
    std::set<std::string> directories{"/", "/tmp", "/home/user"};
    std::set<std::string> executables{"/bin/sh", "/usr/bin/bash", "/home/user/./run.sh",
                                      "/opt/tool"};
    std::optional<std::string> path = "/usr/local/bin:/usr/bin:/bin";

    bool is_directory(const std::string &p) const override { return directories.count(p) != 0; }
    bool is_executable_file(const std::string &p) const override {
        return executables.count(p) != 0;
    }
    std::optional<std::string> path_variable() const override { return path; }
    std::optional<std::string> here = "/home/user";
    std::optional<std::string> current_directory() const override { return here; }
    std::map<std::string, unsigned> files{{"/etc/cert.pem", 0644},      {"/etc/key.pem", 0600},
                                          {"/etc/ca.pem", 0644},        {"/etc/group-key.pem", 0640},
                                          {"/etc/open-key.pem", 0644}, {"/etc/both.pem", 0644}};
    std::optional<unsigned> readable_file_mode(const std::string &p) const override {
        const auto found = files.find(p);
        return found == files.end() ? std::nullopt : std::optional<unsigned>(found->second);
    }
    // The files named for keys hold one, and so does both.pem beside its certificate.
    bool holds_private_key(const std::string &p) const override {
        return p.find("key") != std::string::npos || p == "/etc/both.pem";
    }
};

struct call {
    std::vector<const char *> argv{"bash", nullptr};
    pelicorn_settings raw{sizeof(pelicorn_settings)};
    call() {
        raw.port = 1998;
        raw.argc = 1;
        raw.argv = argv.data();
    }
    void command(std::vector<const char *> words) {
        argv = std::move(words);
        raw.argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        raw.argv = argv.data();
    }
};

pc::validation run(const call &c, const fake_probe &probe = fake_probe()) {
    return pc::validate_settings(c.raw, probe);
}

} // namespace

TEST(Settings, DefaultsListenOnLoopbackAndResolveThroughPath) {
    call c;
    const auto result = run(c);
    ASSERT_TRUE(result.value) << result.error;
    const pc::settings &s = *result.value;
    EXPECT_TRUE(s.writable);
    EXPECT_FALSE(s.once);
    EXPECT_EQ(s.port, 1998);
    EXPECT_EQ(s.kind, pc::listen_kind::address);
    EXPECT_EQ(s.listen_on, "127.0.0.1");
    EXPECT_FALSE(s.credential);
    EXPECT_EQ(s.cwd, "");
    EXPECT_EQ(s.argv, std::vector<std::string>{"bash"});
    EXPECT_EQ(s.program, "/usr/bin/bash");
}

TEST(Settings, CopiesFlagsAndArguments) {
    call c;
    c.raw.read_only = 1;
    c.raw.once = 7;
    c.command({"/bin/sh", "-c", "echo hi"});
    const auto result = run(c);
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_FALSE(result.value->writable);
    EXPECT_TRUE(result.value->once);
    EXPECT_TRUE(result.value->page.once) << "the page is told too";
    EXPECT_EQ(result.value->argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
    EXPECT_EQ(result.value->program, "/bin/sh");
}

TEST(Settings, PortRange) {
    for (int port : {0, 1, 80, 65535}) {
        call c;
        c.raw.port = port;
        const auto result = run(c);
        ASSERT_TRUE(result.value) << port;
        EXPECT_EQ(result.value->port, port);
    }
    for (int port : {-1, 65536, 100000, -2147483647 - 1}) {
        call c;
        c.raw.port = port;
        const auto result = run(c);
        EXPECT_FALSE(result.value) << port;
        EXPECT_NE(result.error.find("port must be 0 to 65535"), std::string::npos) << result.error;
    }
}

TEST(Settings, InterfaceKinds) {
    struct row {
        const char *interface;
        pc::listen_kind kind;
        const char *listen_on;
    };
    const row rows[] = {
        {"127.0.0.1", pc::listen_kind::address, "127.0.0.1"},
        {"0.0.0.0", pc::listen_kind::address, "0.0.0.0"},
        {"::1", pc::listen_kind::address, "::1"},
        {"[::1]", pc::listen_kind::address, "::1"},
        {"localhost", pc::listen_kind::address, "127.0.0.1"},
        {"fe80::1", pc::listen_kind::address, "fe80::1"},
        {"lo", pc::listen_kind::interface_name, "lo"},
        {"eth0", pc::listen_kind::interface_name, "eth0"},
        {"/tmp/console.sock", pc::listen_kind::unix_socket, "/tmp/console.sock"},
        {"./console.sock", pc::listen_kind::unix_socket, "./console.sock"},
    };
    for (const row &r : rows) {
        call c;
        c.raw.interface = r.interface;
        const auto result = run(c);
        ASSERT_TRUE(result.value) << r.interface << ": " << result.error;
        EXPECT_EQ(result.value->kind, r.kind) << r.interface;
        EXPECT_EQ(result.value->listen_on, r.listen_on) << r.interface;
    }
}

TEST(Settings, BadInterfaces) {
    const std::string long_path = "/tmp/" + std::string(200, 'x');
    for (const char *interface : {"", "a b", "bad$name", "averyverylongname0", "[::1",
                                  "/tmp/dir/", long_path.c_str()}) {
        call c;
        c.raw.interface = interface;
        const auto result = run(c);
        EXPECT_FALSE(result.value) << interface;
        EXPECT_FALSE(result.error.empty());
    }
}

// Digits and dots are an IPv4 address mistyped, not an interface's name.
TEST(Settings, AMalformedAddressIsCalledSo) {
    for (const char *interface : {"999.1.1.1", "10.0.0", "1.2.3.4.5"}) {
        call c;
        c.raw.interface = interface;
        EXPECT_EQ(run(c).error, "interface \"" + std::string(interface) +
                                    "\" is not an IPv4 address: give four numbers from 0 to "
                                    "255, such as 192.168.1.20");
    }
}

// A front end says how its user gave each setting (an option, a file's key),
// and every message names the setting so, the machine's refusals and what
// one setting asks of another included; settings it does not name keep their
// names.
TEST(Settings, MessagesNameEachSettingAsTheCallerSays) {
    struct naming_case {
        void (*change)(pelicorn_settings &);
        const char *message;
    };
    const naming_case cases[] = {
        {[](auto &r) { r.idle_timeout_ms = 5; }, "--idle-timeout must be from 1 s"},
        {[](auto &r) { r.viewer_credential = "bob:watch"; }, "viewer_credential needs -c:"},
        {[](auto &r) { r.tls_key = "/etc/key.pem"; },
         "tls_key in a b.toml needs tls_certificate:"},
        {[](auto &r) { r.cwd = "/nonexistent"; }, "--cwd \"/nonexistent\" is not"},
        {[](auto &r) { r.tls_certificate = "/etc/both.pem"; },
         "readable by its owner alone (chmod 600), and name it with tls_key in a b.toml"},
    };
    for (const naming_case &test : cases) {
        call c;
        c.raw.setting_names = "idle_timeout --idle-timeout\ncredential -c\n"
                              "tls_key tls_key in a b.toml\ncwd --cwd\nbroken line\n";
        test.change(c.raw);
        const std::string error = run(c).error;
        EXPECT_NE(error.find(test.message), std::string::npos) << error;
    }
}

TEST(Settings, CredentialNeedsAColonAndIsNeverInTheMessage) {
    call c;
    c.raw.credential = "user:secret";
    auto result = run(c);
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->credential, "user:secret");

    c.raw.credential = "s3cretvalue";
    result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_NE(result.error.find("user:password"), std::string::npos);
    EXPECT_EQ(result.error.find("s3cretvalue"), std::string::npos);
}

// Neither login is ever part of a refusal about the viewers' one.
TEST(Settings, ViewerCredentialRefusalsShowNeitherSecret) {
    for (const auto &[writers, viewers] : {std::pair<const char *, const char *>{nullptr, "bob:xyzzy"},
                                           {"ann:xyzzy", "ann:xyzzy"},
                                           {"ann:plugh", "xyzzy"},
                                           {"ann:plugh", "xyzzy:"}}) {
        call c;
        c.raw.credential = writers;
        c.raw.viewer_credential = viewers;
        const auto result = run(c);
        ASSERT_FALSE(result.value) << viewers;
        EXPECT_EQ(result.error.find("xyzzy"), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find("plugh"), std::string::npos) << result.error;
    }
}

TEST(Settings, CredentialNeedsAPassword) {
    for (const char *credential : {"ann:", ":"}) {
        call c;
        c.raw.credential = credential;
        const auto result = run(c);
        ASSERT_FALSE(result.value) << credential;
        EXPECT_NE(result.error.find("password is empty"), std::string::npos) << result.error;
    }
    call c;
    c.raw.credential = ":s3cret"; // an empty user name is the browser's to send
    EXPECT_TRUE(run(c).value);
}

TEST(Settings, WorkingDirectory) {
    call c;
    c.raw.cwd = "/tmp";
    auto result = run(c);
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->cwd, "/tmp");

    c.raw.cwd = "/nonexistent";
    result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_EQ(result.error, "cwd \"/nonexistent\" is not an existing directory");
}

// A relative directory is made absolute once, and the command is looked up in
// that very directory: the child must not apply it a second time.
TEST(Settings, RelativeWorkingDirectoryIsResolvedOnce) {
    fake_probe probe;
    probe.here = "/home";
    probe.directories.insert("user");
    call c;
    c.command({"./run.sh"});
    c.raw.cwd = "user";
    auto result = run(c, probe);
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_EQ(result.value->cwd, "/home/user");
    EXPECT_EQ(result.value->program, "/home/user/./run.sh");

    probe.here.reset();
    result = run(c, probe);
    ASSERT_FALSE(result.value);
    EXPECT_NE(result.error.find("give an absolute path"), std::string::npos);
}

TEST(Settings, EmptyCommandLines) {
    call c;
    c.command({});
    auto result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_NE(result.error.find("no command"), std::string::npos);

    c.command({""});
    result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_NE(result.error.find("empty"), std::string::npos);

    c.command({"bash", "x"});
    c.argv[1] = nullptr;
    result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_NE(result.error.find("null"), std::string::npos);

    c.raw.argc = -1;
    result = run(c);
    ASSERT_FALSE(result.value);
}

TEST(Settings, CommandLookup) {
    call c;
    c.command({"nosuchcmd"});
    auto result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_EQ(result.error, "cannot run \"nosuchcmd\": not found in PATH");

    c.command({"/opt/missing"});
    result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_EQ(result.error, "cannot run \"/opt/missing\": no executable file at \"/opt/missing\"");

    c.command({"tool"});
    fake_probe probe;
    probe.path = "/opt";
    result = run(c, probe);
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->program, "/opt/tool");

    // Relative names are taken from the working directory, as the child sees them.
    c.command({"./run.sh"});
    c.raw.cwd = "/home/user";
    result = run(c);
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_EQ(result.value->program, "/home/user/./run.sh");

    // PATH unset: execvp's default.
    probe.path.reset();
    c.command({"sh"});
    c.raw.cwd = nullptr;
    result = run(c, probe);
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->program, "/bin/sh");
}

TEST(Settings, UnprintableNamesAreEscapedInMessages) {
    call c;
    c.command({"bad\x1b[2Jname"});
    const auto result = run(c);
    ASSERT_FALSE(result.value);
    EXPECT_EQ(result.error, "cannot run \"bad\\x1b[2Jname\": not found in PATH");
}

// -- the settings beyond start_tty's -----------------------------------------

namespace {

// One setting changed from the defaults, and what validation makes of it:
// accepted (then `check` looks at the result) or refused with a message that
// contains `refusal`, which starts with the setting's name.
struct setting_case {
    const char *what;
    void (*change)(pelicorn_settings &);
    const char *refusal; // null: accepted
    bool (*check)(const pc::settings &);
};

const setting_case setting_cases[] = {
    {"max_sessions in range", [](auto &r) { r.max_sessions = 2; }, nullptr,
     [](const pc::settings &s) { return s.max_sessions == 2; }},
    {"max_sessions at the ceiling", [](auto &r) { r.max_sessions = 512; }, nullptr,
     [](const pc::settings &s) { return s.max_sessions == 512; }},
    {"max_sessions above it", [](auto &r) { r.max_sessions = 513; },
     "max_sessions must be 1 to 512, not 513", nullptr},
    {"max_sessions given as zero", [](auto &r) { r.max_sessions = -1; },
     "max_sessions must be 1 to 512, not 0", nullptr},
    {"max_sessions negative", [](auto &r) { r.max_sessions = -7; },
     "max_sessions must be 1 to 512, not -7", nullptr},
    {"the page's switches are off unless set", [](auto &) {}, nullptr,
     [](const pc::settings &s) {
         return !s.page.clipboard_writes && !s.page.screen_reader && s.page.empty();
     }},
    {"clipboard writes and the screen reader reach the page",
     [](auto &r) { r.clipboard_writes = 1, r.screen_reader = 1; }, nullptr,
     [](const pc::settings &s) { return s.page.clipboard_writes && s.page.screen_reader; }},
    {"file transfers are on unless turned off", [](auto &) {}, nullptr,
     [](const pc::settings &s) { return s.file_transfer && s.page.file_transfer; }},
    {"file transfers turned off reach the page", [](auto &r) { r.no_file_transfer = 1; }, nullptr,
     [](const pc::settings &s) { return !s.file_transfer && !s.page.file_transfer; }},
    {"a read-only console's page offers no transfer", [](auto &r) { r.read_only = 1; }, nullptr,
     [](const pc::settings &s) { return s.file_transfer && !s.page.file_transfer; }},
    {"max_viewers unset is 32, unshared", [](auto &) {}, nullptr,
     [](const pc::settings &s) { return s.max_viewers == 32 && !s.shared; }},
    {"shared with max_viewers at the ceiling",
     [](auto &r) { r.shared = 1, r.max_viewers = 1000; }, nullptr,
     [](const pc::settings &s) { return s.shared && s.max_viewers == 1000; }},
    {"max_viewers above it", [](auto &r) { r.max_viewers = 1001; },
     "max_viewers must be 1 to 1000, not 1001", nullptr},
    {"max_viewers given as zero", [](auto &r) { r.max_viewers = -1; },
     "max_viewers must be 1 to 1000, not 0", nullptr},
    {"record with its input and a size",
     [](auto &r) { r.record = "/var/log/consoles", r.record_input = 1, r.record_max_size = 4096; },
     nullptr,
     [](const pc::settings &s) {
         return s.record == "/var/log/consoles" && s.record_input && s.record_max_size == 4096;
     }},
    {"record relative to the current directory", [](auto &r) { r.record = "casts"; }, nullptr,
     [](const pc::settings &s) { return s.record && s.record->back() == 's' && s.record->front() == '/'; }},
    {"record_max_size below a header's room", [](auto &r) { r.record = "/tmp", r.record_max_size = 4095; },
     "record_max_size must be at least 4096 bytes (or 0 for no limit), not 4095", nullptr},
    {"record_input without record", [](auto &r) { r.record_input = 1; },
     "record_input needs record: give the directory recordings go to", nullptr},
    {"record_max_size without record", [](auto &r) { r.record_max_size = 1 << 20; },
     "record_max_size needs record", nullptr},
    {"idle_timeout", [](auto &r) { r.idle_timeout_ms = 2000; }, nullptr,
     [](const pc::settings &s) { return s.idle_timeout == std::chrono::seconds(2); }},
    {"idle_timeout below a second", [](auto &r) { r.idle_timeout_ms = 999; },
     "idle_timeout must be from 1 s to 30 days (or 0 for none), not 999 ms", nullptr},
    {"session_time of 30 days", [](auto &r) { r.session_time_ms = 30LL * 86'400'000; }, nullptr,
     [](const pc::settings &s) { return s.session_time == std::chrono::hours(720); }},
    {"session_time beyond", [](auto &r) { r.session_time_ms = 30LL * 86'400'000 + 1000; },
     "session_time must be from 1 s to 30 days", nullptr},
    {"session_time negative", [](auto &r) { r.session_time_ms = -5000; },
     "session_time must be from 1 s to 30 days (or 0 for none), not -5 s", nullptr},
    {"grace unset is a minute", [](auto &) {}, nullptr,
     [](const pc::settings &s) {
         return s.grace == std::chrono::seconds(60) && !s.idle_timeout && !s.session_time &&
                s.max_sessions == 0 && s.page.empty() && s.frame_ancestors.empty();
     }},
    {"grace given as zero turns resuming off", [](auto &r) { r.grace_ms = -1; }, nullptr,
     [](const pc::settings &s) { return s.grace.count() == 0; }},
    {"grace of an hour", [](auto &r) { r.grace_ms = 3'600'000; }, nullptr,
     [](const pc::settings &s) { return s.grace == std::chrono::hours(1); }},
    {"grace beyond an hour", [](auto &r) { r.grace_ms = 3'601'000; },
     "grace must be from 0 (no resuming) to 1 hour, not 3601 s", nullptr},
    {"grace negative", [](auto &r) { r.grace_ms = -2; }, "grace must be from 0", nullptr},
    {"title", [](auto &r) { r.title = "Build box — ünïcode"; }, nullptr,
     [](const pc::settings &s) { return s.page.title == "Build box — ünïcode"; }},
    {"title with a control character", [](auto &r) { r.title = "a\x1b]0;b"; },
     "title \"a\\x1b]0;b\" must be UTF-8 text without control characters", nullptr},
    {"title not UTF-8", [](auto &r) { r.title = "caf\xe9"; }, "must be UTF-8 text", nullptr},
    {"title overlong UTF-8", [](auto &r) { r.title = "\xc0\xbc"; }, "must be UTF-8 text",
     nullptr},
    {"title with a C1 control", [](auto &r) { r.title = "a\xc2\x9b" "2J"; },
     "must be UTF-8 text", nullptr},
    {"title too long", [](auto &r) { static const std::string t(257, 'x'); r.title = t.c_str(); },
     "title is longer than 256 bytes", nullptr},
    {"empty title is unset", [](auto &r) { r.title = ""; }, nullptr,
     [](const pc::settings &s) { return !s.page.title; }},
    {"font_size", [](auto &r) { r.font_size = 20; }, nullptr,
     [](const pc::settings &s) { return s.page.font_size == 20; }},
    {"font_size too small", [](auto &r) { r.font_size = 5; }, "font_size must be 6 to 72, not 5",
     nullptr},
    {"font_size given as zero", [](auto &r) { r.font_size = -1; },
     "font_size must be 6 to 72, not 0", nullptr},
    {"font_family", [](auto &r) { r.font_family = "\"Fira Code\", monospace"; }, nullptr,
     [](const pc::settings &s) { return s.page.font_family == "\"Fira Code\", monospace"; }},
    {"font_family with CSS in it", [](auto &r) { r.font_family = "x; color: red"; },
     "font_family \"x; color: red\" must be a list of font names", nullptr},
    {"theme light", [](auto &r) { r.theme = "light"; }, nullptr,
     [](const pc::settings &s) { return s.page.theme_name == "light"; }},
    {"theme of colours",
     [](auto &r) { r.theme = R"j( {"background": "#ffffff", "brightRed":"rgb(255, 0, 0)"} )j"; },
     nullptr,
     [](const pc::settings &s) {
         return s.page.theme_colors.size() == 2 && s.page.theme_colors.at("background") == "#ffffff";
     }},
    {"theme empty object", [](auto &r) { r.theme = "{}"; }, nullptr,
     [](const pc::settings &s) { return !s.page.theme_name && s.page.theme_colors.empty(); }},
    {"theme name unknown", [](auto &r) { r.theme = "solarized"; },
     "theme must be light, dark, or a JSON object", nullptr},
    {"theme key unknown", [](auto &r) { r.theme = R"({"bg": "#fff"})"; },
     "theme has \"bg\", which is not an xterm.js theme colour", nullptr},
    {"theme colour with markup", [](auto &r) { r.theme = R"({"red": "</script>"})"; },
     "theme's \"red\" is \"</script>\", which is not a CSS colour", nullptr},
    {"theme colour that fetches", [](auto &r) { r.theme = R"j({"red": "url(x)"})j"; },
     "theme's \"red\" is \"url(x)\", which is not a CSS colour", nullptr},
    {"theme colour half hex", [](auto &r) { r.theme = R"({"red": "#12345"})"; },
     "which is not a CSS colour", nullptr},
    {"theme colour not text", [](auto &r) { r.theme = R"({"red": 12})"; },
     "theme's \"red\" must be a colour as a string", nullptr},
    {"theme with an escape", [](auto &r) { r.theme = R"({"r\u0065d": "#fff"})"; },
     "theme's JSON is malformed", nullptr},
    {"theme cut short", [](auto &r) { r.theme = R"({"red": "#fff")"; },
     "theme's JSON is malformed: a comma or } must follow \"red\"", nullptr},
    {"theme with a tail", [](auto &r) { r.theme = R"({} x)"; }, "text after its object", nullptr},
    {"scrollback", [](auto &r) { r.scrollback = 500; }, nullptr,
     [](const pc::settings &s) { return s.page.scrollback == 500; }},
    {"scrollback given as zero", [](auto &r) { r.scrollback = -1; }, nullptr,
     [](const pc::settings &s) { return s.page.scrollback == 0; }},
    {"scrollback too large", [](auto &r) { r.scrollback = 100'001; },
     "scrollback must be 0 to 100000, not 100001", nullptr},
    {"frame_ancestors",
     [](auto &r) { r.frame_ancestors = "https://dash.example.org, 'self' http://[::1]:8080 https://*.example.com/"; },
     nullptr,
     [](const pc::settings &s) {
         return s.frame_ancestors == std::vector<std::string>{"https://dash.example.org", "'self'",
                                                             "http://[::1]:8080",
                                                             "https://*.example.com/"};
     }},
    {"frame_ancestors any site", [](auto &r) { r.frame_ancestors = "*"; },
     "frame_ancestors has \"*\": give origins", nullptr},
    {"frame_ancestors a bare scheme", [](auto &r) { r.frame_ancestors = "https:"; },
     "frame_ancestors has \"https:\"", nullptr},
    {"frame_ancestors with a path", [](auto &r) { r.frame_ancestors = "https://a.example/x"; },
     "frame_ancestors has \"https://a.example/x\"", nullptr},
    {"frame_ancestors smuggling a directive",
     [](auto &r) { r.frame_ancestors = "https://a.example;script-src"; },
     "frame_ancestors has \"https://a.example;script-src\"", nullptr},
    {"frame_ancestors with a bad port", [](auto &r) { r.frame_ancestors = "https://a.example:99999"; },
     "frame_ancestors has", nullptr},
    {"allow_hosts", [](auto &r) { r.allow_hosts = "Console.Example.org, *.lan [::1]"; }, nullptr,
     [](const pc::settings &s) {
         return s.allowed_hosts ==
                std::vector<std::string>{"console.example.org", "*.lan", "[::1]"};
     }},
    {"allow_hosts any name", [](auto &r) { r.allow_hosts = "*"; },
     "allow_hosts has \"*\": give a host name", nullptr},
    {"allow_hosts with a port", [](auto &r) { r.allow_hosts = "a.example:8080"; },
     "allow_hosts has \"a.example:8080\"", nullptr},
    {"allow_hosts a URL", [](auto &r) { r.allow_hosts = "https://a.example"; },
     "allow_hosts has", nullptr},
    {"ping_interval unset is 30 s", [](auto &) {}, nullptr,
     [](const pc::settings &s) { return s.ping_interval == std::chrono::seconds(30); }},
    {"ping_interval", [](auto &r) { r.ping_interval_ms = 10'000; }, nullptr,
     [](const pc::settings &s) { return s.ping_interval == std::chrono::seconds(10); }},
    {"ping_interval given as zero", [](auto &r) { r.ping_interval_ms = -1; },
     "ping_interval must be from 1 s to 1 hour, not 0 s", nullptr},
    {"ping_interval beyond an hour", [](auto &r) { r.ping_interval_ms = 3'601'000; },
     "ping_interval must be from 1 s to 1 hour", nullptr},
    {"auth_header with its proxies",
     [](auto &r) { r.auth_header = "X-Forwarded-User"; r.trusted_proxies = "127.0.0.1, 10.0.0.0/8"; },
     nullptr,
     [](const pc::settings &s) {
         return s.auth_header == "X-Forwarded-User" && s.trusted_proxies.size() == 2;
     }},
    {"auth_header without proxies", [](auto &r) { r.auth_header = "Remote-User"; },
     "auth_header needs trusted_proxies", nullptr},
    {"auth_header that means something else",
     [](auto &r) { r.auth_header = "authorization"; r.trusted_proxies = "::1"; },
     "auth_header cannot be \"authorization\"", nullptr},
    {"auth_header not a header name",
     [](auto &r) { r.auth_header = "X User:"; r.trusted_proxies = "::1"; },
     "auth_header \"X User:\" must be a header name", nullptr},
    {"trusted_proxies alone count for X-Forwarded-For", [](auto &r) { r.trusted_proxies = "::1"; },
     nullptr, [](const pc::settings &s) { return !s.auth_header && s.trusted_proxies.size() == 1; }},
    {"trusted_proxies with host bits", [](auto &r) { r.trusted_proxies = "10.0.0.1/8"; },
     "trusted_proxies has \"10.0.0.1/8\"", nullptr},
    {"trusted_proxies a name", [](auto &r) { r.trusted_proxies = "proxy.lan"; },
     "trusted_proxies has \"proxy.lan\"", nullptr},
    {"node", [](auto &r) { r.node = "console-a.1_x"; }, nullptr,
     [](const pc::settings &s) { return s.node == "console-a.1_x"; }},
    {"node that would break its cookie", [](auto &r) { r.node = "a; Domain=evil"; },
     "node \"a; Domain=evil\" must be a name of letters", nullptr},
    {"tls_key alone", [](auto &r) { r.tls_key = "/etc/key.pem"; },
     "tls_key needs tls_certificate", nullptr},
    {"tls_client_ca alone", [](auto &r) { r.tls_client_ca = "/etc/ca.pem"; },
     "tls_client_ca needs tls_certificate", nullptr},
    {"viewer_credential beside credential",
     [](auto &r) { r.credential = "ann:s3cret"; r.viewer_credential = "ann:watch"; }, nullptr,
     [](const pc::settings &s) { return s.viewer_credential == "ann:watch"; }},
    {"viewer_credential without credential", [](auto &r) { r.viewer_credential = "bob:watch"; },
     "viewer_credential needs credential", nullptr},
    {"viewer_credential equal to credential",
     [](auto &r) { r.credential = "ann:s3cret"; r.viewer_credential = "ann:s3cret"; },
     "viewer_credential is the same as credential", nullptr},
    {"viewer_credential without a colon",
     [](auto &r) { r.credential = "ann:s3cret"; r.viewer_credential = "watch"; },
     "viewer_credential must have the form user:password", nullptr},
    {"viewer_credential without a password",
     [](auto &r) { r.credential = "ann:s3cret"; r.viewer_credential = "bob:"; },
     "viewer_credential's password is empty", nullptr},
    {"viewers named by a proxy, one per line",
     [](auto &r) {
         r.auth_header = "X-Forwarded-User";
         r.trusted_proxies = "127.0.0.1";
         r.viewers = "ann@example.org\n  Bob Smith \n\n";
     },
     nullptr,
     [](const pc::settings &s) {
         return s.viewers == std::vector<std::string>{"ann@example.org", "Bob Smith"};
     }},
    {"viewers named by a certificate",
     [](auto &r) {
         r.tls_certificate = "/etc/cert.pem";
         r.tls_key = "/etc/key.pem";
         r.tls_client_ca = "/etc/ca.pem";
         r.viewers = "Ann Smith";
     },
     nullptr, [](const pc::settings &s) { return s.viewers.size() == 1; }},
    {"viewers that nothing names", [](auto &r) { r.viewers = "ann"; },
     "viewers needs auth_header or tls_client_ca", nullptr},
    {"viewers with a control character",
     [](auto &r) { r.auth_header = "Remote-User"; r.trusted_proxies = "::1"; r.viewers = "a\tb"; },
     "viewers has \"a\\x09b\", which is not a user name", nullptr},
};

// The TLS files are the machine's: each readable, the key by its owner (and
// group) alone.
TEST(Settings, TlsFiles) {
    struct tls_case {
        const char *certificate, *key, *client_ca;
        const char *refusal; // null: accepted
    };
    const tls_case cases[] = {
        {"/etc/cert.pem", "/etc/key.pem", "/etc/ca.pem", nullptr},
        {"/etc/cert.pem", "/etc/group-key.pem", nullptr, nullptr},
        {"/etc/key.pem", nullptr, nullptr, nullptr}, // the key in a private certificate file
        {"/etc/both.pem", nullptr, nullptr,
         "the TLS key is in the certificate's file \"/etc/both.pem\", which other users can read"},
        {"/etc/cert.pem", "/etc/open-key.pem", nullptr,
         "tls_key \"/etc/open-key.pem\" can be read by other users: make it readable by its "
         "owner alone (chmod 600)"},
        // A file without a key is told so, whoever may read it.
        {"/etc/cert.pem", nullptr, nullptr,
         "tls_certificate \"/etc/cert.pem\" holds the certificate but not its private key: give "
         "the key's file with tls_key"},
        {"/etc/cert.pem", "/etc/ca.pem", nullptr, "tls_key \"/etc/ca.pem\" holds no private key"},
        {"/etc/none.pem", "/etc/key.pem", nullptr,
         "tls_certificate \"/etc/none.pem\" is not a file this process can read"},
        {"/etc/cert.pem", "/etc/none.pem", nullptr, "tls_key \"/etc/none.pem\" is not a file"},
        {"/etc/cert.pem", "/etc/key.pem", "/etc/none.pem", "tls_client_ca \"/etc/none.pem\""},
    };
    for (const tls_case &test : cases) {
        call c;
        c.raw.tls_certificate = test.certificate;
        c.raw.tls_key = test.key;
        c.raw.tls_client_ca = test.client_ca;
        const auto result = run(c);
        if (test.refusal == nullptr) {
            ASSERT_TRUE(result.value && result.value->tls) << test.certificate << ": " << result.error;
            EXPECT_EQ(result.value->tls->key, test.key ? test.key : test.certificate);
            EXPECT_EQ(result.value->tls->client_ca.has_value(), test.client_ca != nullptr);
        } else {
            EXPECT_NE(result.error.find(test.refusal), std::string::npos) << result.error;
        }
    }
    call plain;
    EXPECT_FALSE(run(plain).value->tls);
}

} // namespace

TEST(Settings, EachSettingIsCheckedAndNamedInItsRefusal) {
    for (const setting_case &test : setting_cases) {
        call c;
        test.change(c.raw);
        const auto result = run(c);
        // The checks that need no machine say the same.
        const std::string checked = pc::check_settings(c.raw);
        if (test.refusal == nullptr) {
            ASSERT_TRUE(result.value) << test.what << ": " << result.error;
            EXPECT_TRUE(test.check(*result.value)) << test.what;
            EXPECT_EQ(checked, "") << test.what;
        } else {
            ASSERT_FALSE(result.value) << test.what;
            EXPECT_NE(result.error.find(test.refusal), std::string::npos)
                << test.what << ": " << result.error;
            EXPECT_EQ(checked, result.error) << test.what;
        }
    }
}

TEST(Settings, CheckingAloneAsksNothingOfTheMachine) {
    call c;
    c.command({"nosuchcmd"});
    c.raw.cwd = "/nonexistent";
    EXPECT_EQ(pc::check_settings(c.raw), "");
    c.raw.port = 70000;
    EXPECT_EQ(pc::check_settings(c.raw), "port must be 0 to 65535 (0 lets the system choose), not 70000");
}

// -- the sized struct of pelicorn_serve ---------------------------------------

namespace {

const char *const sh_argv[] = {"sh", nullptr};

pelicorn_settings filled_settings() {
    pelicorn_settings s{};
    s.size = sizeof s;
    s.port = 8022;
    s.argc = 1;
    s.argv = sh_argv;
    s.grace_ms = 5000;
    s.on_ready_context = &s;
    return s;
}

} // namespace

TEST(SettingsStruct, ThisLibrarysStructIsReadAsIs) {
    const pelicorn_settings given = filled_settings();
    pelicorn_settings copy;
    ASSERT_EQ(pc::read_settings_struct(&given, copy), "");
    EXPECT_EQ(copy.port, 8022);
    EXPECT_EQ(copy.grace_ms, 5000);
    EXPECT_EQ(copy.read_only, 0);
    EXPECT_EQ(copy.on_ready_context, &given);
}

// Programs built against an older header pass its struct: each field keeps
// its place, and a row of the settings table goes only at its end. (Rows
// added after these need no line here.)
TEST(SettingsStruct, EveryFieldKeepsItsPlace) {
    struct place {
        const char *name;
        std::size_t offset, size, alignment;
    };
#define AT(field)                                                                                 \
    place {                                                                                       \
        #field, offsetof(pelicorn_settings, field), sizeof(pelicorn_settings::field),             \
            alignof(decltype(pelicorn_settings::field))                                           \
    }
    const place in_order[] = {
        AT(size), AT(read_only), AT(once), AT(port), AT(interface), AT(credential), AT(cwd),
        AT(argc), AT(argv), AT(max_sessions), AT(idle_timeout_ms), AT(session_time_ms),
        AT(grace_ms), AT(title), AT(font_size), AT(font_family), AT(theme), AT(scrollback),
        AT(frame_ancestors), AT(on_ready), AT(on_ready_context), AT(tls_certificate), AT(tls_key),
        AT(tls_client_ca), AT(allow_hosts), AT(ping_interval_ms), AT(auth_header),
        AT(trusted_proxies), AT(node), AT(shared), AT(max_viewers), AT(viewer_credential),
        AT(viewers), AT(setting_names)};
#undef AT
    // Each field right after the one before it: nothing came in between.
    for (std::size_t i = 1; i < std::size(in_order); ++i) {
        const place &before = in_order[i - 1], &here = in_order[i];
        const std::size_t end = before.offset + before.size;
        EXPECT_EQ(here.offset, (end + here.alignment - 1) / here.alignment * here.alignment)
            << here.name << " after " << before.name;
    }
    EXPECT_EQ(pc::smallest_settings_size(), offsetof(pelicorn_settings, max_sessions));
}

// An older caller's struct ends earlier: what lies beyond its size (here
// bytes it never meant) is not read, and those fields keep their defaults.
TEST(SettingsStruct, AnOlderSmallerStructGetsDefaultsForWhatItLacks) {
    pelicorn_settings given = filled_settings();
    given.size = offsetof(pelicorn_settings, grace_ms);
    pelicorn_settings copy;
    ASSERT_EQ(pc::read_settings_struct(&given, copy), "");
    EXPECT_EQ(copy.port, 8022);
    EXPECT_EQ(copy.grace_ms, 0);
    EXPECT_EQ(copy.on_ready_context, nullptr);
    EXPECT_EQ(copy.size, sizeof copy);
}

TEST(SettingsStruct, TooSmallOrNullIsRefused) {
    pelicorn_settings given = filled_settings();
    pelicorn_settings copy;
    given.size = 0;
    EXPECT_NE(pc::read_settings_struct(&given, copy).find("set size to sizeof"), std::string::npos);
    given.size = offsetof(pelicorn_settings, argv); // argv cut off
    EXPECT_NE(pc::read_settings_struct(&given, copy), "");
    EXPECT_NE(pc::read_settings_struct(nullptr, copy), "");
}

// A newer caller's struct is larger: unknown fields left zero ask for their
// defaults and are fine; one set is something this library cannot do.
TEST(SettingsStruct, ALargerStructIsRefusedOnlyWhenAnUnknownFieldIsSet) {
    struct newer {
        pelicorn_settings known;
        long long unknown_field;
    } given{};
    given.known = filled_settings();
    given.known.size = sizeof given;
    pelicorn_settings copy;
    EXPECT_EQ(pc::read_settings_struct(&given.known, copy), "");
    EXPECT_EQ(copy.port, 8022);

    given.unknown_field = 1;
    const std::string refusal = pc::read_settings_struct(&given.known, copy);
    EXPECT_NE(refusal.find("from a newer pelicorn"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("update the library"), std::string::npos) << refusal;
}

TEST(Settings, APrivateKeyIsABeginLineOfItsOwn) {
    EXPECT_TRUE(pc::holds_pem_private_key("-----BEGIN PRIVATE KEY-----\nMII...\n"));
    EXPECT_TRUE(pc::holds_pem_private_key(
        "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n"
        "-----BEGIN EC PRIVATE KEY-----\nMHc\n"));
    EXPECT_FALSE(pc::holds_pem_private_key("-----BEGIN CERTIFICATE-----\nMII\n"));
    // The words on another line than the BEGIN make no key block.
    EXPECT_FALSE(pc::holds_pem_private_key("-----BEGIN CERTIFICATE-----\nPRIVATE KEY-----\n"));
    EXPECT_FALSE(pc::holds_pem_private_key(""));
}
