/*
 * Checks how page options turn into JSON and how that JSON ends up inside a served HTML page. The
 * PageOptions tests set fields and compare the text with exact strings. The PageDocument tests
 * combine a small HTML asset with options, then read back the plain body, the gzip body and the
 * etag, which must all follow from the same options.
 */
#include "core/page_document.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

namespace pc = pelicorn::console;

namespace {

std::string gunzip(const std::string &data) {
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer.
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    // A single inflate call with Z_FINISH has to deliver everything, so the result must fit this 1
    // MiB buffer; a larger page would not reach Z_STREAM_END.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

const std::string built_html = std::string("<head><title>pelicorn</title>") +
                               std::string(pc::options_element_empty) + "</head><body></body>";
// The third value is not gzip data, so the round trip through gunzip passes only if page_document
// compresses the filled page itself.
const pelicorn::page::asset built{"text/html; charset=utf-8", built_html, "not empty",
                                  "\"built\""};

} // namespace

TEST(PageOptions, JsonCannotLeaveItsScriptElement) {
    pc::page_options options;
    options.title = "</script><script>alert(1)</script> & <!-- \xe2\x80\xa8";
    options.font_family = "\"Fira Code\", monospace";
    const std::string json = pc::page_options_json(options);
    EXPECT_EQ(json.find('<'), std::string::npos) << json;
    EXPECT_EQ(json.find('>'), std::string::npos) << json;
    EXPECT_EQ(json.find('&'), std::string::npos) << json;
    EXPECT_EQ(json,
              R"({"title":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e \u0026 )"
              R"(\u003c!-- \u2028","fontFamily":"\"Fira Code\", monospace"})");
}

TEST(PageOptions, EveryOptionHasItsKey) {
    pc::page_options options;
    EXPECT_EQ(pc::page_options_json(options), "{}");
    options.font_size = 20;
    // Zero counts as set: it must be written as "scrollback":0, whereas an option never set is
    // left out.
    options.scrollback = 0;
    options.theme_colors = {{"background", "#ffffff"}, {"foreground", "#000"}};
    options.once = true;
    options.clipboard_writes = true;
    options.screen_reader = true;
    EXPECT_EQ(pc::page_options_json(options),
              R"({"fontSize":20,"theme":{"background":"#ffffff","foreground":"#000"},"scrollback":0,)"
              R"("once":true,"clipboardWrites":true,"screenReader":true})");
    options.theme_name = "light";
    EXPECT_NE(pc::page_options_json(options).find(R"("theme":"light")"), std::string::npos);
}

TEST(PageDocument, EmbedsTheOptionsCompressesAndMarksTheEtag) {
    pc::page_options options;
    options.font_size = 20;
    const pc::page_document page(built, options);
    const std::string expected = std::string("<head><title>pelicorn</title>") +
                                 R"(<script id="pelicorn-options" type="application/json">{"fontSize":20}</script>)" +
                                 "</head><body></body>";
    EXPECT_EQ(page.asset().identity, expected);
    EXPECT_EQ(gunzip(std::string(page.asset().gzip)), expected);
    const std::string etag(page.asset().etag);
    // rfind with position 0 is a prefix test: the distinguishing part goes after built and before
    // the closing quote, so the etag stays one quoted string.
    EXPECT_EQ(etag.rfind("\"built-", 0), 0u) << etag;
    EXPECT_EQ(etag.back(), '"');

    options.font_size = 21;
    const pc::page_document other(built, options);
    EXPECT_NE(other.asset().etag, page.asset().etag);
}

TEST(PageDocument, APageWithoutTheElementIsRefused) {
    const pelicorn::page::asset bare{"text/html", "<html></html>", "", ""};
    EXPECT_THROW(pc::page_document(bare, pc::page_options{}), std::invalid_argument);
}
