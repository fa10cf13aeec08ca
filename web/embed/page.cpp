// The terminal page, bundled from web/src at build time.
#include "page.hpp"

#include "index_html_data.inc"

namespace pelicorn::page {

const asset &index_html() {
    static const asset page{
        "text/html; charset=utf-8",
        index_html_data::identity,
        index_html_data::gzip,
        index_html_data::etag,
    };
    return page;
}

} // namespace pelicorn::page
