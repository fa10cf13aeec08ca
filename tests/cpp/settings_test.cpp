#include "core/settings.hpp"

#include <gtest/gtest.h>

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
};

struct call {
    std::vector<const char *> argv{"bash", nullptr};
    pc::raw_arguments raw;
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
    return pc::validate_arguments(c.raw, probe);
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
    c.raw.writable = 0;
    c.raw.once = 7;
    c.command({"/bin/sh", "-c", "echo hi"});
    const auto result = run(c);
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_FALSE(result.value->writable);
    EXPECT_TRUE(result.value->once);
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
    EXPECT_EQ(result.error, "the working directory \"/nonexistent\" is not an existing directory");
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
