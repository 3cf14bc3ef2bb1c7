/*
 * Decides which server certificate a connection pins and records the choice in the key map and the
 * grid settings. settle_key_cs collects the saved and the offered certificates, lets the first
 * matching rule of an ordered chain decide, and writes the outcome back; pinned_key_cs then reads
 * the map, so it belongs after settling and under the same policy. A newer certificate is accepted
 * through rptMux_key_cs_signature_match, which checks it against the key of the one already saved.
 */
#include "key_cs.h"

#include "connection_def.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/kv_file.h>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace mirn {

namespace {

std::string sha512_of(const std::string &text)
{
    xstd::sha512 hash;
    hash.update(text.data(), text.size());
    return hash.finish();
}

// An absent key and an empty value read the same, so throughout this code an empty certificate
// means that the slot holds nothing.
std::string value_of(const std::map<std::string, std::string> &map, const std::string &key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// A null accessor counts as a flag that is off.
bool flag(bool (*accessor)())
{
    return accessor && accessor();
}

// The key names the slot in the map, in the relay's offer and in the grid settings alike; the
// label appears only in log lines.
struct slot {
    const char *key;
    const char *label;
};
constexpr slot first_slot{"key_cs", "v1"};
constexpr slot latest_slot{"key_cs_latest", "latest"};

} // namespace

std::string rptMux_get_key_cs_id(const std::string &certificate)
{
    return xstd::hexcode(sha512_of(certificate).substr(0, 4));
}

bool rptMux_key_cs_signature_match(const std::string &certificate,
                                   const std::map<std::string, std::string> &provided,
                                   const std::string &signer)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bool match = false;
    // mbedTLS recognises PEM text only when the length includes the terminating zero, hence
    // c_str() and size() + 1. The call returns a positive count when some certificates of a bundle
    // fail, so only 0 is accepted.
    if (mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(signer.c_str()), signer.size() + 1) ==
            0 &&
        mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_RSA) {
        // The entry is looked up by the signer's id, so one offer can carry signatures by several
        // older certificates. A missing entry yields an empty signature.
        const std::string signature = value_of(provided, "key_cs_latestsig_" + rptMux_get_key_cs_id(signer));
        const std::string digest = sha512_of(certificate);
        match = verify_rsa(mbedtls_pk_rsa(crt.pk), reinterpret_cast<const unsigned char *>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char *>(digest.data()),
                           digest.size());
    }
    // Reached on each outcome; the init above makes the free valid even when parsing failed.
    mbedtls_x509_crt_free(&crt);
    return match;
}

key_cs_policy key_cs_policy::from_flags()
{
    key_cs_policy p;
    p.upgrade = flag(mirn_rpt_flag_2017_03_16_automatic_key_upgrade);
    p.no_downgrade = flag(mirn_rpt_flag_2017_03_22_disallow_cert_v1_downgrade);
    p.no_invalid = flag(mirn_rpt_flag_2017_03_22_disallow_invalid_certs);
    return p;
}

std::string pinned_key_cs(const std::map<std::string, std::string> &keys, const key_cs_policy &policy)
{
    // With the upgrade off a filled latest slot is ignored.
    if (policy.upgrade) {
        const std::string latest = value_of(keys, latest_slot.key);
        if (!latest.empty())
            return latest;
    }
    return value_of(keys, first_slot.key);
}

void settle_key_cs(std::map<std::string, std::string> &keys, connection_def *grid,
                   const std::map<std::string, std::string> &provided, const key_cs_policy &policy,
                   const key_cs_log &log)
{
    auto say = [&](const std::string &line, bool warning = false) {
        if (log)
            log(line, warning);
    };
    // Without a grid this gives an empty value, the same as nothing pinned. Both paths below
    // finish their reads before the first store, so a throw leaves the grid settings as they were,
    // though keys may already hold a slot copied from its setting.
    auto setting = [&](const char *key) {
        std::string value, reason;
        if (grid && !grid->read_grid_setting(key, value, &reason)) {
            const std::string line = format("cannot read the pinned server certificate [%1%] (%2%): refusing the "
                                            "relay",
                                            key, reason);
            say(line, true);
            throw exception(line);
        }
        return value;
    };
    auto id = [](const std::string &c) { return rptMux_get_key_cs_id(c); };
    // A store that cannot be written costs the next connection its pin, not
    // this one its start.
    auto store = [&](const char *key, const std::string &value) {
        if (!grid)
            return;
        try {
            grid->set_grid_setting(key, value);
        } catch (const std::exception &) {
            say(format("cannot store server certificate setting [%1%]", key), true);
        }
    };

    // Single-slot mode: the map wins over the setting, and the setting over the relay's offer. The
    // setting is read even when the map holds a certificate, so one that cannot be read stops the
    // connection in that case too.
    if (!policy.upgrade) {
        std::string c = value_of(provided, first_slot.key);
        const std::string stored = setting(first_slot.key);
        if (!stored.empty())
            c = stored;
        const std::string embedded = value_of(keys, first_slot.key);
        if (!embedded.empty()) {
            c = embedded;
            say("using saved server certificate");
        } else {
            keys[first_slot.key] = c;
            if (stored.empty()) {
                say("saving server provided certificate");
                // Nothing vouches for this certificate but having come first.
                if (!c.empty())
                    say(format("trusting server certificate %1% on first contact with grid [%2%]", id(c),
                               grid ? grid->grid_conf : std::string()));
            } else {
                say("using saved server certificate");
            }
        }
        // Runs for each source, so a certificate that came with the map also ends up in the
        // setting.
        store(first_slot.key, c);
        return;
    }

    std::string saved[2], offered[2];
    const slot slots[2] = {first_slot, latest_slot};
    for (int i = 0; i < 2; ++i) {
        const char *source = "embedded";
        saved[i] = value_of(keys, slots[i].key);
        if (saved[i].empty()) {
            saved[i] = setting(slots[i].key);
            source = "setting";
            if (!saved[i].empty())
                keys[slots[i].key] = saved[i];
        }
        offered[i] = value_of(provided, slots[i].key);
        if (!saved[i].empty())
            say(format("saved server cert %1%:%2% (source: %3%)", slots[i].label, id(saved[i]), source));
        if (!offered[i].empty())
            say(format("server provided cert %1%:%2%", slots[i].label, id(offered[i])));
    }
    // These are references into saved, so what the rules assign to s0 and s1 is what the last loop
    // writes back.
    std::string &s0 = saved[0], &s1 = saved[1];
    const std::string &p0 = offered[0], &p1 = offered[1];

    // The newest saved certificate has to sign a successor; the first slot does so only while the
    // latest is empty.
    const std::string &signer = s1.empty() ? s0 : s1;
    const slot &signer_slot = s1.empty() ? first_slot : latest_slot;
    // The order of the rules matters. With A and B saved, an offer of A and C is first tried as an
    // upgrade signed by B, and only when that fails can it count as a rollback to A.
    if (s0.empty() && s1.empty()) {
        say("using server provided certs");
        s0 = p0;
        s1 = p1;
    } else if (s0 == p0 && s1 == p1) {
        say("matching server certs");
    } else if (!s1.empty() && s1 == p1) {
        say(format("matching server cert %1%:%2%", latest_slot.label, id(p1)));
    } else if (!p0.empty() && p1.empty() && s1 == p0) {
        say(format("using single server provided cert %1%:%2%", first_slot.label, id(p0)));
        // The relay offers, as its only certificate, the one saved here as latest. Saved A and B
        // with B offered alone becomes B in both slots.
        s0 = s1;
    } else if (!p1.empty() && !signer.empty() && rptMux_key_cs_signature_match(p1, provided, signer)) {
        say(format("using server provided cert %1%:%2% (signed by %3%:%4%)", latest_slot.label, id(p1),
                   signer_slot.label, id(signer)));
        // signer may refer to s1 itself, so the log line has to be built before this assignment or
        // it would name the new certificate as its own signer.
        s1 = p1;
    } else if (!s0.empty() && s0 == p0 && !s1.empty() && s1 != p1 && !policy.no_downgrade) {
        say(format("removing saved cert %1%:%2% and using %3%:%4%", latest_slot.label, id(s1), first_slot.label,
                   id(s0)),
            true);
        // Emptying the latest slot makes pinned_key_cs fall back to the first one.
        s1.clear();
    } else if (policy.no_invalid || !policy.take_unsigned_offer) {
        // Nothing is assigned, so the loop below writes the saved pair back unchanged.
        say("invalid server provided certs, using saved");
    } else {
        say("using server provided certs");
        s0 = p0;
        s1 = p1;
    }
    // Both slots are written even when empty. Otherwise a latest certificate removed above would
    // come back from its setting on the next connection.
    for (int i = 0; i < 2; ++i) {
        keys[slots[i].key] = saved[i];
        store(slots[i].key, saved[i]);
    }
}

} // namespace mirn
