// The environment a console's command starts with (see command_environment.hpp).
#include "command_environment.hpp"

#include <algorithm>
#include <string_view>

namespace pelicorn::console {

namespace {

// "NAME=" of an entry; the whole entry when it has no '='.
std::string_view name_of(std::string_view entry) {
    // The '=' stays on the name so that no name matches as a prefix of another: "TERM=" differs
    // from "TERMINAL=". The view points into `entry` and lives only as long as that text.
    const std::size_t equals = entry.find('=');
    return equals == std::string_view::npos ? entry : entry.substr(0, equals + 1);
}

} // namespace

std::vector<std::string> command_environment(const char *const *inherited,
                                             const std::vector<std::string> &variables,
                                             const std::vector<std::string_view> &withheld) {
    // Everything in `set` is appended at the end as given, so `withheld` filters inherited entries
    // only and cannot drop a variable that `variables` holds.
    std::vector<std::string> set = variables;
    set.emplace_back(terminal_type);
    const auto replaced = [&set, &withheld](std::string_view entry) {
        const std::string_view name = name_of(entry);
        return std::any_of(set.begin(), set.end(),
                           [name](const std::string &variable) { return name == name_of(variable); }) ||
               std::any_of(withheld.begin(), withheld.end(), [name](std::string_view kept) {
                   // Withheld names come without the '=' that name_of() leaves on, so it is added
                   // before comparing.
                   return name == std::string(kept) + "=";
               });
    };
    std::vector<std::string> environment;
    for (const char *const *entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
        if (!replaced(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    environment.insert(environment.end(), set.begin(), set.end());
    return environment;
}

} // namespace pelicorn::console
