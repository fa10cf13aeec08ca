// The page as this console serves it: the built page with the operator's
// page options (title, font, theme, scrollback, whether it serves one session) embedded as JSON in its
// `<script id="pelicorn-options" type="application/json">` element, which
// the page reads as it starts. Pure.
#pragma once

#include "page.hpp"
#include "settings.hpp"

#include <string>
#include <string_view>

namespace pelicorn::console {

/// The element of the built page that carries the options, empty as built.
constexpr std::string_view options_element_empty =
    R"(<script id="pelicorn-options" type="application/json">{}</script>)";

/// The options as a JSON object that is safe inside a script element: no
/// `<`, `>` or `&` appears in it, so no text of a setting can end the element.
std::string page_options_json(const page_options &options);

/// A page with options embedded; owns what its asset points to.
class page_document {
public:
    /// The built page with `options` in it, compressed again when the built
    /// one was, with an ETag of its own. Throws std::invalid_argument when
    /// the built page lacks the options element.
    page_document(const page::asset &built, const page_options &options);
    page_document(const page_document &) = delete;
    page_document &operator=(const page_document &) = delete;

    /// The page to serve.
    const page::asset &asset() const { return asset_; }

private:
    std::string identity_; ///< the document
    std::string gzip_;     ///< the document, gzip-compressed; empty when the built one was not
    std::string etag_;     ///< the built page's ETag, marked with the options' hash
    page::asset asset_;    ///< views of the above
};

/// The gzip member (RFC 1952) of `data`, compressed at the best level.
std::string gzip_compress(std::string_view data);

} // namespace pelicorn::console
