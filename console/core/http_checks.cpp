// The checks made on each HTTP request (see http_checks.hpp).
#include "http_checks.hpp"

#include "address.hpp"
#include "constant_time.hpp"
#include "text.hpp"
#include "utf8.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace pelicorn::console::http_checks {

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;
using text::trim;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A registered name's characters, but for the comma: no real host name has
// one, and a proxy joins two Host headers into one with a comma.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' || c == '$' ||
           c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ';' ||
           c == '=';
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    // Five digits keep the value at 99999 or below, so it cannot overflow before the range check.
    // Leading zeros count towards the five: "00080" is 80, but "000080" is refused.
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Splits a comma-separated header value and calls f on each trimmed entry:
// for the lists whose entries are not tokens (hosts with ports, quoted
// ETags), which Beast's token_list and ext_list stop at.
template <class F> void for_each_entry(std::string_view list, F f) {
    // Each turn handles the text up to the next comma. The last entry has none, and substr() then
    // takes npos as "to the end". Empty entries, as in "a,,b", are skipped.
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = trim(list.substr(0, comma));
        if (!entry.empty()) {
            f(entry);
        }
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// Whether two host:port pairs name the same place; an absent port stands for
// default_port.
bool same_place(const host_port &a, const host_port &b, std::uint16_t default_port) {
    // Hosts are compared as parse_host() returns them, in lower case or canonical IPv6 form. With
    // 443 as the default, "h" and "h:443" are the same place, while "h" and "h:80" are not.
    return a.host == b.host && a.port.value_or(default_port) == b.port.value_or(default_port);
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // Four characters carry three bytes, so a single one left over holds 6 bits, too few for a
    // byte. Remainders of 2 and 3 are taken, with or without their padding.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = base64_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        // Each character adds 6 bits at the low end, and the oldest 8 come out once there are
        // enough. For "YT", 24 and 19 make 1555 in 12 bits; 1555 >> 4 is 97, 'a', and 4 bits wait
        // for the next character. Bits already used shift off the top, and the mask ignores them.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

std::optional<std::string> parse_basic_authorization(std::string_view header) {
    header = trim(header);
    constexpr std::string_view scheme = "basic";
    // The length test comes first because the character after the scheme is read by index. It must
    // be a blank, so "Basicx" is not taken for the scheme.
    if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme) ||
        (header[scheme.size()] != ' ' && header[scheme.size()] != '\t')) {
        return std::nullopt;
    }
    const std::string_view token = trim(header.substr(scheme.size()));
    auto decoded = decode_base64(token);
    if (!decoded || decoded->find(':') == std::string::npos) {
        return std::nullopt;
    }
    return decoded;
}

bool authorization_matches(std::string_view header, std::string_view credential) {
    const auto given = parse_basic_authorization(header);
    // The comparison stands before has_value() so that it runs for a malformed header too, on an
    // empty string. has_value() then keeps such a header from matching an empty credential.
    return constant_time_equal(given ? std::string_view(*given) : std::string_view(), credential) &&
           given.has_value();
}

bool is_user_name(std::string_view name) {
    // The marks that turn the direction of the text around them, which in a
    // list of pages could make one name read as another's or as a role.
    static constexpr std::string_view direction_marks[] = {
        "\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c",
        "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"};
    if (name.empty() || name.size() > longest_user_name || !utf8::is_display_text(name)) {
        return false;
    }
    for (std::string_view mark : direction_marks) {
        if (name.find(mark) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool is_listed_user(std::string_view user, const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        // iequals ignores the case of ASCII letters only. An empty list lists nobody.
        if (iequals(user, name)) {
            return true;
        }
    }
    return false;
}

std::optional<host_port> parse_host(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    host_port result;
    std::string_view rest;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close < 2) {
            return std::nullopt;
        }
        const auto canonical = canonical_v6(text.substr(1, close - 1));
        if (!canonical) {
            return std::nullopt;
        }
        // The brackets go back on so that an address can be told from a name by its first
        // character, as is_loopback_host() does.
        result.host = "[" + *canonical + "]";
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        const std::string_view name = text.substr(0, colon);
        if (name.empty()) {
            return std::nullopt;
        }
        for (char c : name) {
            if (!is_host_char(c)) {
                return std::nullopt;
            }
        }
        result.host = text::ascii_lower(name);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        // A colon with no port after it, as in "h:", fails here. So does an IPv6 address without
        // brackets such as "fe80::1", since what follows its first colon is not a plain number.
        result.port = parse_port(rest.substr(1));
        if (!result.port) {
            return std::nullopt;
        }
    }
    return result;
}

bool is_loopback_host(std::string_view host_header) {
    const auto parsed = parse_host(trim(host_header));
    if (!parsed) {
        return false;
    }
    std::string host = parsed->host;
    if (host.size() > 1 && host.back() == '.' && host.front() != '[') {
        host.pop_back(); // a fully qualified "localhost."
    }
    constexpr std::string_view localhost = "localhost";
    constexpr std::string_view dot_localhost = ".localhost";
    if (host == localhost) {
        return true;
    }
    // The suffix starts with a dot and something must come before it, so "app.localhost" passes
    // this test while "mylocalhost" does not.
    if (host.size() > dot_localhost.size() &&
        host.compare(host.size() - dot_localhost.size(), dot_localhost.size(), dot_localhost) == 0) {
        return true;
    }
    if (host.front() == '[') {
        return is_loopback_address(std::string_view(host).substr(1, host.size() - 2));
    }
    // Without brackets only a strict dotted quad is an address (a name has no colon).
    return is_loopback_address(host);
}

bool is_allowed_host(std::string_view host_header, const std::vector<std::string> &allowed) {
    const auto parsed = parse_host(trim(host_header));
    if (!parsed) {
        return false;
    }
    // The port is ignored. parse_host() gives names in lower case and a final dot is dropped
    // below, so the entries of `allowed` must be in lower case and without that dot to match.
    std::string_view host = parsed->host;
    if (host.size() > 1 && host.back() == '.') {
        host.remove_suffix(1); // a fully qualified name
    }
    for (const std::string &name : allowed) {
        if (name.rfind("*.", 0) == 0) {
            // Keeping the dot makes "*.example.org" take "a.example.org" and "a.b.example.org",
            // but neither "example.org" nor "myexample.org".
            const std::string_view suffix = std::string_view(name).substr(1); // ".example.org"
            if (host.size() > suffix.size() &&
                host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        } else if (host == name) {
            return true;
        }
    }
    return false;
}

bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                    std::optional<std::string_view> forwarded_host) {
    if (!origin) {
        return true; // not a browser
    }
    const std::string_view value = trim(*origin);
    const std::size_t separator = value.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return false; // includes "null"
    }
    const std::string scheme = text::ascii_lower(value.substr(0, separator));
    std::string_view authority = value.substr(separator + 3);
    if (!authority.empty() && authority.back() == '/') {
        authority.remove_suffix(1);
    }
    // An origin is a scheme, a host and a port, so one with a path, a query, a fragment or a user
    // part is refused rather than cut down.
    if (authority.find_first_of("/?#@") != std::string_view::npos) {
        return false;
    }
    const auto from = parse_host(authority);
    if (!from) {
        return false;
    }
    const std::uint16_t default_port = (scheme == "https" || scheme == "wss") ? 443 : 80;

    if (host) {
        const auto target = parse_host(trim(*host));
        if (target && same_place(*from, *target, default_port)) {
            return true;
        }
    }
    bool forwarded_match = false;
    if (forwarded_host) {
        for_each_entry(*forwarded_host, [&](std::string_view entry) {
            // One matching entry is enough, and an entry that cannot be parsed is passed over
            // without failing the others.
            const auto place = parse_host(entry);
            forwarded_match = forwarded_match || (place && same_place(*from, *place, default_port));
        });
    }
    return forwarded_match;
}

namespace {

// Whether a coding's parameters say q=0.
bool has_zero_quality(const http::param_list &parameters) {
    for (const auto &[name, value] : parameters) {
        if (iequals(name, "q")) {
            // Only zeros and dots count as zero: "0" and "0.000" do, "0.5" and an empty value do
            // not.
            return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
        }
    }
    return false;
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    bool gzip = false, gzip_refused = false, any = false;
    for (const auto &[coding, parameters] : http::ext_list(accept_encoding)) {
        const bool zero = has_zero_quality(parameters);
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            (zero ? gzip_refused : gzip) = true;
        } else if (coding == "*" && !zero) {
            any = true;
        }
    }
    // What is said of gzip by name outranks "*": "gzip;q=0, *" gives false and "br, *" gives true.
    // An empty header gives false.
    return gzip || (any && !gzip_refused);
}

std::string encoding_etag(std::string_view etag, bool gzip) {
    // The compressed body needs a tag of its own, or a cache could take one form for the other.
    // The suffix goes inside the closing quote, so a tag that does not end in one is returned
    // unchanged.
    if (!gzip || etag.size() < 2 || etag.back() != '"') {
        return std::string(etag);
    }
    std::string tagged(etag.substr(0, etag.size() - 1));
    tagged += "-gzip\"";
    return tagged;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    if (trim(if_none_match) == "*") {
        return true;
    }
    bool match = false;
    for_each_entry(if_none_match, [&](std::string_view entry) {
        // The "W/" of a weak tag is dropped from the client's entry only. `etag` is compared as
        // given, so it must not start with "W/" itself.
        if (entry.size() > 2 && entry.substr(0, 2) == "W/") {
            entry.remove_prefix(2);
        }
        match = match || entry == etag;
    });
    return match;
}

bool offers_subprotocol(std::string_view header, std::string_view subprotocol) {
    // Compared exactly: a subprotocol's name is case-sensitive (RFC 6455, 4.1).
    for (const std::string_view offered : http::token_list(header)) {
        if (offered == subprotocol) {
            return true;
        }
    }
    return false;
}

} // namespace pelicorn::console::http_checks
