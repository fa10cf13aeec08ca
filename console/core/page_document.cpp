#include "page_document.hpp"

#include "text.hpp"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <cstdint>
#include <stdexcept>

namespace pelicorn::console {

namespace {

// A JSON string for the options' script element, which it must not close or comment.
std::string json_string(std::string_view text) {
    return text::json_string(text, text::json_place::script_element);
}

class json_object {
public:
    void add(std::string_view key, const std::string &value_json) {
        out_ += out_.empty() ? "{" : ",";
        out_ += json_string(key) + ":" + value_json;
    }
    std::string close() const { return out_.empty() ? "{}" : out_ + "}"; }

private:
    std::string out_;
};

// FNV-1a, 64 bits: the options' mark on the page's ETag.
std::string fnv_hex(std::string_view data) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : data) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) {
        out[static_cast<std::size_t>(i)] = hex[hash & 15];
    }
    return out;
}

} // namespace

std::string page_options_json(const page_options &options) {
    json_object json;
    if (options.title) {
        json.add("title", json_string(*options.title));
    }
    if (options.font_size) {
        json.add("fontSize", std::to_string(*options.font_size));
    }
    if (options.font_family) {
        json.add("fontFamily", json_string(*options.font_family));
    }
    if (options.theme_name) {
        json.add("theme", json_string(*options.theme_name));
    } else if (!options.theme_colors.empty()) {
        json_object colours;
        for (const auto &[key, colour] : options.theme_colors) {
            colours.add(key, json_string(colour));
        }
        json.add("theme", colours.close());
    }
    if (options.scrollback) {
        json.add("scrollback", std::to_string(*options.scrollback));
    }
    if (options.once) {
        json.add("once", "true");
    }
    if (options.clipboard_writes) {
        json.add("clipboardWrites", "true");
    }
    if (options.screen_reader) {
        json.add("screenReader", "true");
    }
    if (!options.file_transfer) {
        json.add("fileTransfer", "false");
    }
    return json.close();
}

std::string gzip_compress(std::string_view data) {
    namespace zlib = boost::beast::zlib;
    // The member's header: magic, deflate, no flags, no time, best
    // compression, Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    zlib::deflate_stream deflate;
    deflate.reset(9, 15, 8, zlib::Strategy::normal); // raw deflate: the header is ours
    std::string body(data.size() + data.size() / 8 + 1024, '\0');
    zlib::z_params params;
    params.next_in = data.data();
    params.avail_in = data.size();
    params.next_out = body.data();
    params.avail_out = body.size();
    boost::beast::error_code ec;
    deflate.write(params, zlib::Flush::finish, ec);
    if (ec != zlib::error::end_of_stream) {
        throw std::runtime_error("cannot compress the page: " + ec.message());
    }
    out.append(body.data(), params.total_out);
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    for (std::uint32_t word : {crc.checksum(), static_cast<std::uint32_t>(data.size())}) {
        for (int shift = 0; shift < 32; shift += 8) {
            out += static_cast<char>((word >> shift) & 0xff); // little-endian
        }
    }
    return out;
}

page_document::page_document(const page::asset &built, const page_options &options) {
    const std::size_t at = built.identity.find(options_element_empty);
    if (at == std::string_view::npos) {
        throw std::invalid_argument("the page has no element for its options");
    }
    const std::string json = page_options_json(options);
    const std::size_t braces = options_element_empty.find("{}");
    identity_.reserve(built.identity.size() + json.size());
    identity_.append(built.identity.substr(0, at + braces));
    identity_.append(json);
    identity_.append(built.identity.substr(at + braces + 2));
    if (!built.gzip.empty()) {
        gzip_ = gzip_compress(identity_);
    }
    if (!built.etag.empty()) {
        // "abc" becomes "abc-OPTIONSHASH": a browser's cached page with other
        // options (or none) is not taken for this one.
        etag_ = std::string(built.etag.substr(0, built.etag.size() - 1)) + "-" + fnv_hex(json) +
                "\"";
    }
    asset_ = page::asset{built.content_type, identity_, gzip_, etag_};
}

} // namespace pelicorn::console
