// The terminal page, compiled into the console library.
#pragma once

#include <string_view>

namespace pelicorn::page {

/// One document served by the console, in both encodings.
struct asset {
    std::string_view content_type; ///< the Content-Type header value
    std::string_view identity;     ///< the document as is
    std::string_view gzip;         ///< the same, gzip-compressed; empty when not available
    std::string_view etag;         ///< a strong ETag, quotes included
};

/// The terminal page served at the console's root.
const asset &index_html();

} // namespace pelicorn::page
