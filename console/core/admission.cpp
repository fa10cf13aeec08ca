// Who is let in, and to what (see admission.hpp).
#include "admission.hpp"

#include "address.hpp"
#include "protocol.hpp"

#include <cerrno>

namespace pelicorn::console {

namespace {

// The client behind a trusted proxy, as its X-Forwarded-For names it: what
// limits count and the command is told. Anyone else's header means nothing.
peer_info forwarded_peer(const request_type &request, const peer_info &peer,
                         const request_policy &policy) {
    if (!peer.trusted_proxy) {
        return peer;
    }
    const auto client = forwarded_client(joined_field(request, "X-Forwarded-For").value_or(""),
                                         policy.trusted_proxies);
    if (!client) {
        return peer;
    }
    peer_info behind = peer;
    behind.name = *client + " via " + peer.name;
    behind.client = client_key_of(*client);
    behind.address = *client;
    return behind;
}

// A client can repeat a refusal as fast as it likes: the log holds one line
// per client and kind in each interval, a few per kind over all clients,
// and a count of the rest.
std::optional<log_entry> refusal_entry(const request_type &request,
                                       const request_decision &decision,
                                       const peer_info &client) {
    if (decision.refusal.empty()) {
        return std::nullopt;
    }
    std::string kind =
        decision.wrong_credential
            ? "wrong credentials"
            : "refused requests (" + std::to_string(decision.response.result_int()) + ")";
    return log_entry{std::move(kind), client.client,
                     describe_refusal(request, decision, client.name)};
}

attach_decision refuse(std::uint16_t code, std::string_view reason, std::string refusal) {
    attach_decision decision;
    decision.what = attach_decision::action::refuse;
    decision.code = code;
    decision.reason = reason;
    decision.refusal = std::move(refusal);
    return decision;
}

// A new session, if the registry has room for one.
attach_decision start(const registry_snapshot &registry, std::optional<std::uint64_t> offset) {
    switch (registry.room) {
    case session_room::busy:
        return refuse(protocol::close_code::policy, protocol::close_reason::busy,
                      "the single session is in use");
    case session_room::full:
        return refuse(protocol::close_code::try_again_later, protocol::close_reason::full,
                      "the console serves " + std::to_string(registry.limit) +
                          " sessions already");
    case session_room::granted:
        break;
    }
    attach_decision decision;
    decision.what = attach_decision::action::start;
    decision.offset = offset;
    return decision;
}

// A shared console's one running session, whoever started it: for a writer
// always, for a viewer while it has room for one more.
attach_decision join_shared(std::uint64_t offset, const registry_snapshot &registry,
                            const attach_policy &policy) {
    if (!registry.running) {
        return start(registry, offset);
    }
    if (!policy.writer && registry.running->viewers >= policy.max_viewers) {
        return refuse(protocol::close_code::try_again_later, protocol::close_reason::session_full,
                      "the shared session has " + std::to_string(registry.running->viewers) +
                          " viewers already");
    }
    attach_decision decision;
    decision.what = attach_decision::action::join;
    if (registry.named_is_running) {
        decision.offset = offset; // else it holds none of this session's output
    }
    return decision;
}

} // namespace

request_admission admit_request(const request_type &request, const request_policy &policy,
                                const request_facts &facts, const page::asset &page) {
    request_admission admitted;
    admitted.client = forwarded_peer(request, facts.peer, policy);
    if (admitted.client.client != facts.slot.client()) {
        // A trusted proxy's connection counts against the client it carries now.
        if (std::string refused = facts.slot.refusal_to_move(admitted.client.client);
            !refused.empty()) {
            admitted.decision = decide_too_many_connections(request, std::move(refused));
            admitted.log = refusal_entry(request, admitted.decision, admitted.client);
            return admitted;
        }
        admitted.count_against = admitted.client.client;
    }
    request_context context;
    context.from_trusted_proxy = facts.peer.trusted_proxy;
    context.certificate_user = facts.certificate_user;
    context.login_wait = facts.logins.wait_left(admitted.client.client, facts.now);
    admitted.decision = decide(request, policy, context, page);
    if (admitted.decision.what == request_decision::action::respond) {
        admitted.log = refusal_entry(request, admitted.decision, admitted.client);
    }
    return admitted;
}

std::optional<request_admission> admit_unreadable(boost::beast::error_code error,
                                                  const peer_info &peer) {
    auto decision = decide_unreadable(error);
    if (!decision) {
        return std::nullopt;
    }
    request_admission admitted;
    admitted.client = peer;
    admitted.log = log_entry{
        "refused requests (" + std::to_string(decision->response.result_int()) + ")", peer.client,
        "refused a request from " + peer.name + ": " + decision->refusal};
    admitted.decision = std::move(*decision);
    return admitted;
}

request_admission admit_plain_on_tls(const peer_info &peer) {
    request_admission admitted;
    admitted.client = peer;
    admitted.decision = decide_plain_on_tls();
    admitted.log = log_entry{"refused requests (400)", peer.client,
                             "refused plain HTTP from " + peer.name + " on the HTTPS port"};
    return admitted;
}

attach_decision decide_attach(std::string_view token, std::uint64_t offset,
                              std::string_view user, const registry_snapshot &registry,
                              const attach_policy &policy) {
    if (policy.shared) {
        return join_shared(offset, registry, policy);
    }
    if (token.empty() || !registry.named) {
        return start(registry, offset); // an unknown or expired token is no different from none
    }
    if (registry.named->user != user) {
        attach_decision decision = start(registry, 0);
        decision.note = "presented the token of another user's session: starting a new one";
        return decision;
    }
    attach_decision decision;
    decision.what = attach_decision::action::resume;
    decision.offset = offset;
    return decision;
}

attach_decision refuse_unstarted(int error, std::string_view what) {
    const std::string refusal = "cannot start the command: " + std::string(what);
    switch (error) {
    case EMFILE: case ENFILE: case EAGAIN: case ENOMEM: case ENOSPC: case ENOENT: case ENXIO:
        return refuse(protocol::close_code::try_again_later, protocol::close_reason::full, refusal);
    default:
        return refuse(protocol::close_code::internal_error, protocol::close_reason::cannot_start,
                      refusal);
    }
}

} // namespace pelicorn::console
