#include "net/tls_context.hpp"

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

// Resumed TLS sessions must be told apart from other servers' when client
// certificates are verified.
constexpr unsigned char session_context[] = "pelicorn";

// Runs one step of loading a file; false with "what FILE: reason" on failure.
template <class Step>
bool load(const char *what, const std::string &path, std::string &error, Step step) {
    boost::system::error_code ec;
    step(ec);
    if (ec) {
        error = std::string("cannot use the ") + what + " \"" + path + "\": " + ec.message();
        return false;
    }
    return true;
}

bool require_client_certificates(ssl::context &context, const std::string &ca_file,
                                 std::string &error) {
    if (!load("TLS client CA file", ca_file, error,
              [&](auto &ec) { context.load_verify_file(ca_file, ec); })) {
        return false;
    }
    // The CAs' names go to the client, so that a browser offers a matching
    // certificate of the several it may hold.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file.c_str())) {
        SSL_CTX_set_client_CA_list(context.native_handle(), names);
    }
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    SSL_CTX_set_session_id_context(context.native_handle(), session_context,
                                   sizeof session_context - 1);
    return true;
}

} // namespace

std::shared_ptr<ssl::context> make_tls_context(const tls_files &files, std::string &error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                         SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_cipher_list(native, tls12_ciphers);
    if (!load("TLS certificate", files.certificate, error, [&](auto &ec) {
            context->use_certificate_chain_file(files.certificate, ec);
        })) {
        return nullptr;
    }
    // OpenSSL checks that the key belongs to the certificate here.
    if (!load("TLS key", files.key, error, [&](auto &ec) {
            context->use_private_key_file(files.key, ssl::context::pem, ec);
        })) {
        return nullptr;
    }
    if (files.client_ca && !require_client_certificates(*context, *files.client_ca, error)) {
        return nullptr;
    }
    return context;
}

std::optional<std::string> client_certificate_name(SSL *connection) {
    X509 *certificate = SSL_get1_peer_certificate(connection);
    if (certificate == nullptr) {
        return std::nullopt;
    }
    const X509_NAME *subject = X509_get_subject_name(certificate);
    std::string name;
    char common_name[256] = {};
    if (X509_NAME_get_text_by_NID(const_cast<X509_NAME *>(subject), NID_commonName, common_name,
                                  sizeof common_name) > 0) {
        name = common_name;
    } else if (char *line = X509_NAME_oneline(subject, nullptr, 0)) {
        name = line;
        OPENSSL_free(line);
    }
    X509_free(certificate);
    return name;
}

} // namespace pelicorn::console
