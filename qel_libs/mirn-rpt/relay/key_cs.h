#pragma once
// Pinning of the relay's server certificate, which the inner TLS session of
// the multiplexer's internal mode trusts as its only anchor: where the
// pinned certificate comes from, how the certificates a relay offers are
// taken or refused, and how a newer certificate replaces the pinned one
// when the older one signed it.
//
// Two slots: "key_cs" (label "v1") and "key_cs_latest" (label "latest"). A
// saved certificate comes from the key map ("embedded") or else from the
// grid setting of the same name ("setting"). The relay offers its own in the
// reply's connection data, with "key_cs_latestsig_<id>" holding the
// signature of the certificate with that id over the latest one.
//
// With the upgrade off (the default) a grid with nothing stored trusts the
// first relay's certificate and keeps it. With the upgrade on, an offer that
// neither matches the saved certificates nor carries a valid signature is
// refused: nothing else would make the pin worth having.
#include <functional>
#include <map>
#include <string>

namespace mirn {

class connection_def;

// The first 4 bytes of the certificate text's SHA-512, as 8 lowercase hex
// digits: the same id in the log, in "key-cs-id" and in signature names.
std::string rptMux_get_key_cs_id(const std::string &certificate);

// Whether `provided` holds "key_cs_latestsig_<id(signer)>", the signer's
// RSA PKCS#1 v1.5 signature over the 64 raw bytes of SHA-512(certificate)
// with no algorithm identifier. Anything that does not parse, a key that is
// not RSA or a signature of the wrong length is no match.
bool rptMux_key_cs_signature_match(const std::string &certificate,
                                   const std::map<std::string, std::string> &provided,
                                   const std::string &signer);

struct key_cs_policy {
    bool upgrade = false;      // "automatic key upgrade"
    bool no_downgrade = false; // "disallow cert v1 downgrade"
    bool no_invalid = false;   // "disallow invalid certs"
    // Test seam: with the upgrade on, lets an unsigned offer replace the
    // saved certificates when "disallow invalid certs" is off. Production
    // never sets it.
    bool take_unsigned_offer = false;

    // The three feature flags.
    static key_cs_policy from_flags();
};

// Settles both slots in `keys` (and, when `grid` is given, in its settings)
// from what is saved and what the relay `provided`. Each decision goes to
// `log` as one line; `warning` marks the rollback to an older certificate.
// Only a saved certificate that is absent means "nothing pinned": one that
// is there and cannot be read is logged (a warning) and throws
// mirn::exception, as trusting the relay's offer instead would unpin the
// grid. Nothing is stored then.
using key_cs_log = std::function<void(const std::string &line, bool warning)>;
void settle_key_cs(std::map<std::string, std::string> &keys, connection_def *grid,
                   const std::map<std::string, std::string> &provided, const key_cs_policy &policy,
                   const key_cs_log &log);

// The certificate the inner TLS client pins: the latest slot when the
// upgrade is on and it is filled, else the first slot.
std::string pinned_key_cs(const std::map<std::string, std::string> &keys, const key_cs_policy &policy);

} // namespace mirn
