// The TLS side of a console that serves HTTPS: its OpenSSL context, built
// once from the certificate and key files, and what a client's certificate
// says about who it is.
#pragma once

#include "core/settings.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace pelicorn::console {

/// A server context for these files: TLS 1.2 and 1.3 only, forward-secret
/// AEAD ciphers, and client certificates required when a client CA is set.
/// Null with the reason in `error` when a file cannot be used, which names
/// the settings as `names` says.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const tls_files &files,
                                                            const setting_names &names,
                                                            std::string &error);

/// Who a client's verified certificate names.
struct certificate_name {
    std::string user;    ///< its one common name as UTF-8 (the whole subject when it has none)
    std::string refusal; ///< why it names no one (for the log); empty when `user` stands
};

/// The user the client's verified certificate names, read from any of the
/// string types a name may have; refused when it is not a user name or the
/// subject holds more than one common name (no rule would say which counts).
/// nullopt when the client gave no certificate.
std::optional<certificate_name> client_certificate_name(SSL *connection);

} // namespace pelicorn::console
