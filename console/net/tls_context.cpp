#include "net/tls_context.hpp"

#include "core/http_checks.hpp"
#include "core/printable.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelicorn::console {

namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's forward-secret AEAD suites (TLS 1.3 has only such suites, and
// OpenSSL's default list of them is kept).
constexpr const char *tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The longest chain of certificates a client may present, its own and its
// CA's included, and the most bytes of them: ten of 2 KiB, larger than RSA
// 4096 certificates with their usual extensions.
constexpr int longest_client_chain = 10;
constexpr long longest_client_chain_bytes = longest_client_chain * 2048;

// Resumed TLS sessions must be told apart from other servers' when client
// certificates are verified.
constexpr unsigned char session_context[] = "pelicorn";

// The file a step of loading reads, and how its failures are told.
struct tls_file {
    const std::string &setting; // as the messages name it
    const std::string &path;
    const char *holds;          // what the file should hold, for "holds no ..."
    const char *to_do;          // what to give instead
};

// What went wrong with a file, in words that say what to do: OpenSSL's own
// ("no start line") only where there are none better.
std::string refusal(const tls_file &file, const boost::system::error_code &ec) {
    const std::string named = file.setting + " " + quoted(file.path);
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case PEM_R_NO_START_LINE:
            return named + " holds no " + file.holds + ": " + file.to_do;
        case X509_R_KEY_VALUES_MISMATCH:
            return named + " holds a key that is not the certificate's: give the key the "
                           "certificate was made for";
        default:
            break;
        }
    }
    return named + " cannot be used: " + ec.message() + " (OpenSSL's words): " + file.to_do;
}

// Runs one step of loading a file; false with the refusal in error on failure.
template <class Step> bool load(const tls_file &file, std::string &error, Step step) {
    boost::system::error_code ec;
    step(ec);
    if (ec) {
        error = refusal(file, ec);
        return false;
    }
    return true;
}

bool require_client_certificates(ssl::context &context, const tls_file &ca_file,
                                 std::string &error) {
    if (!load(ca_file, error, [&](auto &ec) { context.load_verify_file(ca_file.path, ec); })) {
        return false;
    }
    // The CAs' names go to the client, so that a browser offers a matching
    // certificate of the several it may hold.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file.path.c_str())) {
        SSL_CTX_set_client_CA_list(context.native_handle(), names);
    }
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // A client's chain is decoded on the one thread before it can be refused,
    // at a cost per certificate: under OpenSSL's own bounds (100 KB, a depth
    // of 100) one junk chain cost as much as sixty handshakes without a
    // certificate. A longer one is refused by its length, unread; what a
    // chain within these bounds costs again and again, the handshake budget
    // per client bounds.
    SSL_CTX_set_max_cert_list(context.native_handle(), longest_client_chain_bytes);
    // OpenSSL's depth counts the certificates between the client's and the CA's.
    context.set_verify_depth(longest_client_chain - 2);
    SSL_CTX_set_session_id_context(context.native_handle(), session_context,
                                   sizeof session_context - 1);
    return true;
}

// A name read from a certificate, refused unless it can name a user.
certificate_name checked(std::string name, const char *what) {
    if (http_checks::is_user_name(name)) {
        return {std::move(name), ""};
    }
    return {"", std::string("its ") + what + " " + quoted(name) + " is not a user name (1 to " +
                    std::to_string(http_checks::longest_user_name) +
                    " bytes of UTF-8 text without control characters)"};
}

// A certificate without a common name is named by its whole subject, as
// "/O=Example/OU=Ops" (non-ASCII escaped).
certificate_name named_by_subject(const X509_NAME *subject) {
    char *line = X509_NAME_oneline(subject, nullptr, 0);
    if (line == nullptr) {
        return {"", "its subject cannot be read"};
    }
    std::string name = line;
    OPENSSL_free(line);
    return checked(std::move(name), "subject");
}

} // namespace

std::shared_ptr<ssl::context> make_tls_context(const tls_files &files,
                                               const setting_names &names, std::string &error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                         SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_cipher_list(native, tls12_ciphers);
    const std::string certificate_setting = names("tls_certificate");
    const tls_file certificate{certificate_setting, files.certificate,
                               "PEM certificate (a -----BEGIN CERTIFICATE----- block)",
                               "give the file of the certificate and its chain"};
    if (!load(certificate, error, [&](auto &ec) {
            context->use_certificate_chain_file(files.certificate, ec);
        })) {
        return nullptr;
    }
    // The key may be in the certificate's file.
    const std::string key_setting =
        files.key == files.certificate ? certificate_setting : names("tls_key");
    const tls_file key{key_setting, files.key,
                       "PEM private key (a -----BEGIN PRIVATE KEY----- block)",
                       "give the file of the certificate's key"};
    // OpenSSL checks that the key belongs to the certificate here.
    if (!load(key, error, [&](auto &ec) {
            context->use_private_key_file(files.key, ssl::context::pem, ec);
        })) {
        return nullptr;
    }
    const std::string ca_setting = names("tls_client_ca");
    if (files.client_ca &&
        !require_client_certificates(
            *context,
            tls_file{ca_setting, *files.client_ca, "PEM certificate of a CA",
                     "give the file of the certificates of the CAs that sign clients'"},
            error)) {
        return nullptr;
    }
    return context;
}

std::optional<certificate_name> client_certificate_name(SSL *connection) {
    const X509 *certificate = SSL_get0_peer_certificate(connection);
    if (certificate == nullptr) {
        return std::nullopt;
    }
    const X509_NAME *subject = X509_get_subject_name(certificate);
    const int first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (first < 0) {
        return named_by_subject(subject);
    }
    if (X509_NAME_get_index_by_NID(subject, NID_commonName, first) >= 0) {
        return certificate_name{"", "its subject has more than one common name"};
    }
    // A common name may be a UTF8String, a PrintableString, a TeletexString,
    // a BMPString (UTF-16) or a UniversalString (UTF-32): its bytes are only
    // text once decoded.
    const ASN1_STRING *common_name =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, common_name);
    if (length < 0) {
        return certificate_name{"", "its common name does not decode as text"};
    }
    std::string name(reinterpret_cast<const char *>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return checked(std::move(name), "common name");
}

} // namespace pelicorn::console
