#pragma once
// The peer channel's transport: the numbered packet channel inside a TLS
// session between the two peers, over one session transport of the relay.
//
// The session host is the client side: it trusts exactly the
// client-to-client CA, checks no host name and requires the desk's
// certificate to verify against that CA, so a desk from another CA fails the
// handshake before a byte of the channel leaves. The desk side is the TLS
// server with its certificate and key.
//
// The CA and the Diffie-Hellman parameters are deployment settings, read
// from two system-store values; nothing is compiled in and the host holds
// no desk key. Without a CA no transport is made.
//
// Threads: the layers call each other under the library's global lock, as
// the relay transports do; the link's operations may be called from any
// thread.
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <functional>
#include <string>

namespace qel_light {

// The system-store keys of the client-to-client CA and DH parameters (PEM).
extern const char *const peer_ca_key;
extern const char *const peer_dh_key;

struct peer_tls {
    bool server = false;
    std::string ca;   // client: the CA the desk must verify against
    std::string dh;   // PEM parameters; may be empty
    std::string cert; // server: its certificate
    std::string key;  // server: its private key
};

// The host's settings from the system store; throws mirn::exception
// "peer_tls" when no CA is configured.
peer_tls load_peer_tls();

// Opens the lower transport reporting to the given sink.
using lower_opener = std::function<mirn::object<rptTransport>(mirn::object<rptTransportSink>)>;

// Builds the stack and starts it: TLS over what `open_lower` gives, the
// packet channel over TLS, and a link whose callbacks go to `sink`.
// Failures of the TLS settings throw before anything is opened; failures of
// open_lower pass through.
mirn::object<mirn::rptChannelLink> make_peer_link(const peer_tls &tls, const lower_opener &open_lower,
                                                  mirn::object<mirn::rptChannelSink> sink);

} // namespace qel_light
