// The environment a command starts with.
#include "core/command_environment.hpp"

#include <gtest/gtest.h>

namespace pc = pelicorn::console;

// What the console sets replaces what it inherited, by whole names only; the
// rest is passed on as it was.
TEST(CommandEnvironment, SetsTheSessionsVariablesInPlaceOfInheritedOnes) {
    const char *const inherited[] = {"HOME=/home/ann",
                                     "PELICORN_USER=mallory", // the console's own, not a client's
                                     "PELICORN_USERS=kept",   // a longer name is another variable
                                     "TERM=dumb",
                                     "ODD",
                                     nullptr};
    EXPECT_EQ(pc::command_environment(inherited, {"PELICORN_USER=", "PELICORN_REMOTE_ADDR=::1"}),
              (std::vector<std::string>{"HOME=/home/ann", "PELICORN_USERS=kept", "ODD",
                                        "PELICORN_USER=", "PELICORN_REMOTE_ADDR=::1",
                                        "TERM=xterm-256color"}));
    EXPECT_EQ(pc::command_environment(nullptr, {}),
              std::vector<std::string>{"TERM=xterm-256color"});
}

TEST(CommandEnvironment, LeavesOutTheWithheldNamesOnly) {
    const char *const inherited[] = {"LD_PRELOAD=/lib/libasan.so", "LD_PRELOAD_KEPT=1", "LD_PRELOAD",
                                     "HOME=/home/ann", nullptr};
    EXPECT_EQ(pc::command_environment(inherited, {}, {"LD_PRELOAD"}),
              (std::vector<std::string>{"LD_PRELOAD_KEPT=1", "LD_PRELOAD", "HOME=/home/ann",
                                        "TERM=xterm-256color"}));
}
