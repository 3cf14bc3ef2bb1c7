// Pinning of the relay's server certificate: the id, the signature check and
// the settling of both slots.
#include "../net/ssl_test_support.h"
#include "relay_test_support.h"

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/key_cs.h>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using mirn::key_cs_policy;
using ssl_test::pki;
using strmap = std::map<std::string, std::string>;

// The same eight hex digits name the signature entries and appear in the expected log lines, so
// one helper feeds both.
std::string id(const std::string &c) { return mirn::rptMux_get_key_cs_id(c); }

// The signer key's PKCS#1 v1.5 signature over the raw SHA-512 of `text`.
std::string sign_raw(const std::string &key_pem, const std::string &text)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // mbedtls reads PEM only when the length counts the closing zero byte, hence size() + 1.
    EXPECT_EQ(mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(key_pem.c_str()),
                                   key_pem.size() + 1, nullptr, 0),
              0);
    xstd::sha512 h;
    h.update(text.data(), text.size());
    const std::string digest = h.finish();
    // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key. The buffer takes
    // its size from the key, so another key size needs no change here.
    std::string sig(mbedtls_pk_rsa(pk)->len, '\0');
    // MBEDTLS_MD_NONE with length 64 pads the bare digest, with no algorithm identifier in front.
    // Naming SHA-512 here would yield a different signature from the raw form the tests pin.
    EXPECT_EQ(mbedtls_rsa_pkcs1_sign(mbedtls_pk_rsa(pk), xstd::rnd_f, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                                     64, reinterpret_cast<const unsigned char *>(digest.data()),
                                     reinterpret_cast<unsigned char *>(sig.data())),
              0);
    mbedtls_pk_free(&pk);
    return sig;
}

// Gives each test its own HOME and four certificates. a_signs_b is the one signature made here, by
// the key of a over the text of b, so a row that needs a bad signature alters it or pairs it with
// another certificate.
class KeyCs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki::rsa().ok());
        home = mirn_test::make_temp_dir("relay-keycs");
        ASSERT_FALSE(home.empty());
        // The value is copied into old_home before setenv, because the pointer from getenv may be
        // invalid once the variable changes. The flag keeps an unset HOME apart from an empty one.
        const char *old = std::getenv("HOME");
        had_home = old != nullptr;
        old_home = old ? old : "";
        setenv("HOME", home.c_str(), 1);
        xstd::init_storage();
        a = pki::rsa().cert("selfsigned");
        b = pki::rsa().cert("localhost");
        c = pki::rsa().cert("expired");
        d = pki::rsa().cert("wronghost");
        a_signs_b = sign_raw(pki::rsa().key("selfsigned"), b);
    }
    void TearDown() override
    {
        // An unset HOME is removed again and not set to "", which later code in the same process
        // could tell apart.
        if (had_home)
            setenv("HOME", old_home.c_str(), 1);
        else
            unsetenv("HOME");
        mirn_test::remove_temp_dir(home);
    }
    std::string home, old_home;
    bool had_home = false;
    std::string a, b, c, d, a_signs_b;
};

TEST_F(KeyCs, IdIsFourDigestBytesInHex)
{
    xstd::sha512 h;
    h.update(a.data(), a.size());
    EXPECT_EQ(id(a), xstd::hexcode(h.finish().substr(0, 4)));
    EXPECT_EQ(id(a).size(), 8u);
    // The expected id above goes through the same hexcode as a helper, so the length and the
    // lowercase alphabet are checked on their own.
    EXPECT_EQ(id(a).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id(a), id(b));
}

TEST_F(KeyCs, SignatureMatchTakesOnlyTheRawDigestSignature)
{
    ASSERT_TRUE(pki::ec().ok());
    // The entry is looked up under the signer's id. A row with another signer therefore renames
    // its entry too, or it would fail on the missing name and not on the check it is meant for.
    const std::string sig_name = "key_cs_latestsig_" + id(a);
    struct row {
        const char *what;
        std::string certificate;
        strmap provided;
        std::string signer;
        bool match;
    };
    // In the row "listed under another id" the entry is found, since both name and signer are c,
    // yet the key of a made the signature, so it fails under c. The length rows show that a
    // signature must fit the key size exactly, with no trimming or padding.
    for (const row &r : std::vector<row>{
             {"valid", b, {{sig_name, a_signs_b}}, a, true},
             {"other certificate", c, {{sig_name, a_signs_b}}, a, false},
             {"no signature entry", b, {}, a, false},
             {"listed under another id", b, {{"key_cs_latestsig_" + id(c), a_signs_b}}, c, false},
             {"one byte short", b, {{sig_name, a_signs_b.substr(1)}}, a, false},
             {"one byte long", b, {{sig_name, a_signs_b + "x"}}, a, false},
             {"flipped bit", b, {{sig_name, std::string(1, char(a_signs_b[0] ^ 1)) + a_signs_b.substr(1)}}, a, false},
             {"signer not a certificate", b, {{"key_cs_latestsig_" + id("junk"), a_signs_b}}, "junk", false},
             {"signer key not RSA", b, {{"key_cs_latestsig_" + id(pki::ec().cert("selfsigned")), a_signs_b}},
              pki::ec().cert("selfsigned"), false},
         })
        EXPECT_EQ(mirn::rptMux_key_cs_signature_match(r.certificate, r.provided, r.signer), r.match) << r.what;
}

TEST_F(KeyCs, UpgradeSettlesByTheRuleTable)
{
    const std::string sig = "key_cs_latestsig_" + id(a);
    // s0 and s1 are the saved first and latest slots before the call, r0 and r1 both slots after
    // it. An empty string stands for an empty slot.
    struct row {
        const char *what;
        std::string s0, s1;
        strmap provided;
        key_cs_policy policy;
        std::string line;
        std::string r0, r1;
        // Checked on the expected line alone; the rollback row is the one that wants it set,
        // because there a saved certificate is dropped.
        bool warning = false;
    };
    // The policies build on one another, so each differs from its base by a single flag and a
    // changed outcome can be put down to that flag.
    key_cs_policy on;
    on.upgrade = true;
    key_cs_policy no_downgrade = on;
    no_downgrade.no_downgrade = true;
    key_cs_policy seam = on;
    seam.take_unsigned_offer = true;
    // no_invalid is set on top of the seam to show that it wins: the offer that seam accepts is
    // refused here.
    key_cs_policy seam_strict = seam;
    seam_strict.no_invalid = true;
    // Rows 5 and 6 get the same offer: a, b and the signature of a over b. With no latest saved, b
    // fills the slot and the result is (a, b). With c saved as latest, c is dropped and the result
    // is (a, empty); b is not taken in that step. Row 4 puts b in both slots, since the relay
    // offers it as its single certificate.
    const std::vector<row> rows = {
        {"1 nothing saved", "", "", {{"key_cs", a}, {"key_cs_latest", b}}, on, "using server provided certs", a, b},
        {"2 both match", a, b, {{"key_cs", a}, {"key_cs_latest", b}}, on, "matching server certs", a, b},
        {"3 latest matches", a, b, {{"key_cs", c}, {"key_cs_latest", b}}, on,
         "matching server cert latest:" + id(b), a, b},
        {"4 single cert is the saved latest", a, b, {{"key_cs", b}}, on,
         "using single server provided cert v1:" + id(b), b, b},
        {"5 latest signed by saved v1", a, "", {{"key_cs", a}, {"key_cs_latest", b}, {sig, a_signs_b}}, on,
         "using server provided cert latest:" + id(b) + " (signed by v1:" + id(a) + ")", a, b},
        {"6 signed by v1 only while a latest is saved: rollback", a, c,
         {{"key_cs", a}, {"key_cs_latest", b}, {sig, a_signs_b}}, on,
         "removing saved cert latest:" + id(c) + " and using v1:" + id(a), a, "", true},
        {"6 refused when downgrades are disallowed", a, c, {{"key_cs", a}, {"key_cs_latest", b}, {sig, a_signs_b}},
         no_downgrade, "invalid server provided certs, using saved", a, c},
        {"7 unsigned offer refused", a, "", {{"key_cs", c}, {"key_cs_latest", d}}, on,
         "invalid server provided certs, using saved", a, ""},
        {"7 bad signature refused", a, "", {{"key_cs", a}, {"key_cs_latest", b}, {sig, a_signs_b.substr(2)}}, on,
         "invalid server provided certs, using saved", a, ""},
        {"7 unsigned offer through the test seam", a, "", {{"key_cs", c}, {"key_cs_latest", d}}, seam,
         "using server provided certs", c, d},
        {"7 seam closed by disallow invalid certs", a, "", {{"key_cs", c}, {"key_cs_latest", d}}, seam_strict,
         "invalid server provided certs, using saved", a, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The row's index in the vector makes the grid name unique, so that settings stored for
        // one row are not found by the next. The subtraction relies on r being a reference into
        // rows, not a copy.
        mirn::connection_def grid("G", std::string("grid ") + std::to_string(&r - rows.data()), "", xstd::user);
        strmap keys;
        if (!r.s0.empty())
            keys["key_cs"] = r.s0;
        // The latest slot comes from the grid setting, the first from the key map.
        grid.set_grid_setting("key_cs_latest", r.s1);
        std::vector<std::pair<std::string, bool>> lines;
        mirn::settle_key_cs(keys, &grid, r.provided, r.policy,
                            [&](const std::string &l, bool w) { lines.emplace_back(l, w); });
        // Other lines may surround the expected one, so it is accepted at whatever position it
        // stands, and its warning flag is compared there.
        bool found = false;
        for (const auto &[l, w] : lines) {
            if (l == r.line) {
                found = true;
                EXPECT_EQ(w, r.warning);
            }
        }
        EXPECT_TRUE(found) << r.line;
        // The first slot came in through the key map, which the log calls embedded. With nothing
        // saved there is no such line, so the first row skips the check.
        if (!r.s0.empty()) {
            EXPECT_EQ(lines.front().first, "saved server cert v1:" + id(r.s0) + " (source: embedded)");
        }
        // operator[] yields an empty string for a missing key, so a removed slot and an empty one
        // both match an empty r1.
        EXPECT_EQ(keys["key_cs"], r.r0);
        EXPECT_EQ(keys["key_cs_latest"], r.r1);
        // The first slot was handed over in the map alone, so finding it in the grid setting shows
        // that settling writes the result back to the store, even when the offer was refused.
        EXPECT_EQ(grid.get_grid_setting("key_cs"), r.r0);
        EXPECT_EQ(grid.get_grid_setting("key_cs_latest"), r.r1);
        // The latest slot is what gets pinned when it is filled, otherwise the first: b in row 5,
        // a after the rollback in row 6.
        EXPECT_EQ(mirn::pinned_key_cs(keys, r.policy), r.r1.empty() ? r.r0 : r.r1);
    }
}

TEST_F(KeyCs, WithoutUpgradeTheFirstCertificateStays)
{
    // The three certificates stand in order of precedence: embedded, then the stored setting, then
    // the relay's offer.
    struct row {
        const char *what;
        std::string embedded, setting, offered;
        std::string line, pinned;
        bool first_contact;
    };
    // In the last row the offer is empty: the saving line is still logged, but nothing gets pinned
    // and no first-contact line follows.
    for (const row &r : std::vector<row>{
             {"first contact", "", "", a, "saving server provided certificate", a, true},
             {"stored setting wins over the relay", "", b, a, "using saved server certificate", b, false},
             {"embedded wins over both", c, b, a, "using saved server certificate", c, false},
             {"relay offers nothing", "", "", "", "saving server provided certificate", "", false},
         }) {
        SCOPED_TRACE(r.what);
        mirn::connection_def grid("G", r.what, "", xstd::user);
        grid.set_grid_setting("key_cs", r.setting);
        strmap keys;
        if (!r.embedded.empty())
            keys["key_cs"] = r.embedded;
        std::vector<std::string> lines;
        // The latest certificate is ignored without the upgrade.
        mirn::settle_key_cs(keys, &grid, {{"key_cs", r.offered}, {"key_cs_latest", d}}, key_cs_policy{},
                            [&](const std::string &l, bool) { lines.push_back(l); });
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), r.line);
        EXPECT_EQ(lines.size(), r.first_contact ? 2u : 1u);
        if (r.first_contact) {
            // The brackets hold the grid's name, which is the row's own label here; renaming that
            // row changes the expected text.
            EXPECT_EQ(lines[1], "trusting server certificate " + id(a) + " on first contact with grid [first contact]");
        }
        EXPECT_EQ(keys["key_cs"], r.pinned);
        // In the embedded row the store held b before the call and holds c after it, so the
        // embedded certificate also replaces the stored one.
        EXPECT_EQ(grid.get_grid_setting("key_cs"), r.pinned);
        EXPECT_EQ(mirn::pinned_key_cs(keys, key_cs_policy{}), r.pinned);
        // count() is used because operator[] would create the entry it is asked about.
        EXPECT_EQ(keys.count("key_cs_latest"), 0u);
    }
}

// A store that cannot be written costs the next connection its saved pin,
// not this one its start: the offered certificate is pinned for now and a
// warning names the setting.
TEST_F(KeyCs, AStoreThatCannotBeWrittenStillPinsForThisConnection)
{
    // HOME below a regular file: no folder of the store can be made.
    const std::string blocker = home + "/blocker";
    { std::ofstream(blocker) << "x"; }
    // A path that runs through a regular file fails for root as well, which removing write
    // permission would not ensure.
    setenv("HOME", (blocker + "/home").c_str(), 1);
    key_cs_policy on;
    on.upgrade = true;
    // Both policies go through the failing store: the plain one pins a, the upgrade pins b, the
    // latest.
    for (const key_cs_policy &policy : {key_cs_policy{}, on}) {
        SCOPED_TRACE(policy.upgrade);
        mirn::connection_def grid("", "unwritable", "", xstd::user);
        strmap keys;
        std::vector<std::pair<std::string, bool>> lines;
        EXPECT_NO_THROW(mirn::settle_key_cs(keys, &grid, {{"key_cs", a}, {"key_cs_latest", b}}, policy,
                                            [&](const std::string &l, bool w) { lines.emplace_back(l, w); }));
        EXPECT_EQ(mirn::pinned_key_cs(keys, policy), policy.upgrade ? b : a);
        const std::pair<std::string, bool> warning{"cannot store server certificate setting [key_cs]", true};
        EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end());
        EXPECT_EQ(grid.get_grid_setting("key_cs"), "");
    }
}

// Only an absent saved certificate means "nothing pinned": one that is
// there and cannot be read refuses the relay, whatever it offers, and
// nothing is stored in its place.
TEST_F(KeyCs, AnUnreadablePinRefusesTheRelayInsteadOfTrustingIt)
{
    // This is the most lenient policy: it would take an unsigned offer. A refusal under it
    // therefore comes from the unreadable pin and not from the signature rules.
    key_cs_policy on;
    on.upgrade = true;
    on.take_unsigned_offer = true;
    // Each block gets the path of the stored pin, already removed, and puts something there that
    // exists but cannot be read as a file.
    const struct {
        const char *what;
        void (*block)(const std::string &path);
    } blocks[] = {
        {"a folder", [](const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"a socket", [](const std::string &path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // This local a is the socket's address, not the fixture's certificate of the same
             // name.
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             // snprintf keeps the copy terminated within sun_path, which is about a hundred bytes
             // long, so the temp folder's path has to stay short enough to fit.
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
             // bind creates a socket node at the path, and closing the descriptor leaves it there,
             // so the pin exists but does not open as a file.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
             ::close(fd);
         }},
        {"a file in place of the grid's folder", [](const std::string &path) {
             // Cutting at the last slash turns ".../grid/key_cs" into ".../grid".
             const std::string folder = path.substr(0, path.rfind('/'));
             ASSERT_GT(std::filesystem::remove_all(folder), 0u);
             // With a file where the folder was, opening the pin fails with "not a directory" and
             // not with "no such file", and that must not count as absent.
             std::ofstream(folder) << "x";
         }},
    };
    // Three blocks under two policies give the grids blocked0 to blocked5, so no run meets the
    // obstacle left by another.
    int n = 0;
    for (const auto &b : blocks)
        for (const key_cs_policy &policy : {key_cs_policy{}, on}) {
            SCOPED_TRACE(std::string(b.what) + (policy.upgrade ? " upgrade" : ""));
            mirn::connection_def grid("G", "blocked" + std::to_string(n++), "", xstd::user);
            grid.set_grid_setting("key_cs", a);
            const std::string path = xstd::get_config_dir_ex(xstd::user, grid.get_grid_conf() + "\\key_cs");
            // A successful unlink also proves that path is the very file the setting was just
            // written to; a wrong path would make the rest of the test meaningless.
            ASSERT_EQ(::unlink(path.c_str()), 0);
            b.block(path);
            strmap keys;
            std::vector<std::pair<std::string, bool>> lines;
            EXPECT_THROW(mirn::settle_key_cs(keys, &grid, {{"key_cs", c}, {"key_cs_latest", d}}, policy,
                                             [&](const std::string &l, bool w) { lines.emplace_back(l, w); }),
                         mirn::exception);
            EXPECT_EQ(mirn::pinned_key_cs(keys, policy), "");
            ASSERT_FALSE(lines.empty());
            // rfind with position 0 tests for a prefix. The text after the path differs between
            // the blocks and is left open.
            EXPECT_EQ(lines.back().first.rfind("cannot read the pinned server certificate [key_cs] (" + path, 0), 0u)
                << lines.back().first;
            EXPECT_TRUE(lines.back().second);
            for (const auto &l : lines)
                EXPECT_EQ(l.first.find("using server provided"), std::string::npos) << l.first;
            std::string latest;
            grid.read_grid_setting("key_cs_latest", latest);
            EXPECT_EQ(latest, "") << "nothing stored in its place";
        }
}

} // namespace
