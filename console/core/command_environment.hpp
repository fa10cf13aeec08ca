// The environment a console's command starts with: the console's own, with
// the variables the console sets for the session in place of any of the same
// name. Pure, so the rule is tested apart from the fork that uses it
// (term/spawn).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

/// The terminal type every command is told, beside the session's variables.
inline constexpr const char *terminal_type = "TERM=xterm-256color";

/// `inherited` (a null-terminated list of "NAME=value", as `environ`; null:
/// none) without the entries that `variables` ("NAME=value", and TERM) name
/// and those `withheld` names ("NAME"), then `variables` and TERM: a variable
/// the console sets is set, never inherited, so the console's own
/// environment cannot pass for a client's.
std::vector<std::string> command_environment(const char *const *inherited,
                                             const std::vector<std::string> &variables,
                                             const std::vector<std::string_view> &withheld = {});

} // namespace pelicorn::console
