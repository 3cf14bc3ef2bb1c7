// Saved proxy credentials: keychain first, then the read-only settings
// domain; the record's decoding; what counts as nothing saved; the provider
// refusing to hand the same credentials over twice; no password in the log.
#include "qt_environment.h"

#include <QtUtils/qtutils_http_auth.h>

#include <mirn-rpt/app/secure_value.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace http_auth_test {

const char *const service = "AutoTransport HTTP proxy passwords";

std::string record(bool remember, const std::string &user, const std::string &password)
{
    std::string p;
    mirn_packet<bool>::push(p, remember);
    mirn_packet<std::string>::push(p, user);
    mirn_packet<std::string>::push(p, password);
    return xstd::hexcode(p);
}

struct log_lines {
    static inline std::mutex m;
    static inline std::string text;
    log_lines()
    {
        std::lock_guard<std::mutex> l(m);
        text.clear();
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::lock_guard<std::mutex> l(m);
            text.append(line, n);
            return 1;
        });
    }
    ~log_lines() { mirn::errlog::set_log_filter(nullptr); }
    std::string all()
    {
        std::lock_guard<std::mutex> l(m);
        return text;
    }
};

class ProxyCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root.path().empty());
        ASSERT_FALSE(settings_dir.path().empty());
        saved_root = std::getenv("QEL_SYSTEM_ROOT") ? std::getenv("QEL_SYSTEM_ROOT") : "";
        setenv("QEL_SYSTEM_ROOT", root.path().c_str(), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.qpath());
    }
    void TearDown() override { setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1); }
    static void keychain(const std::string &realm, const std::string &value)
    {
        ASSERT_TRUE(xstd::set_secure_value(xstd::system, xstd::hexcode(realm), value, service));
    }
    static void settings(const std::string &realm, const std::string &value)
    {
        QSettings s("Tevrin", service);
        s.setValue(QString::fromStdString(xstd::hexcode(realm)), QString::fromStdString(value));
        s.sync();
    }
    // What the entry point hands over, as "user/password", or "-".
    static std::string lookup(const char *realm, int show_dialog = 0)
    {
        std::string user, password;
        auto keep = [](void *ctx, const char *text) { *static_cast<std::string *>(ctx) = text; };
        return http_auth_cache_only(nullptr, show_dialog, realm, keep, &user, keep, &password) ? user + "/" + password
                                                                                                : "-";
    }
    qtutils_test::temp_dir root, settings_dir;
    std::string saved_root;
};

TEST_F(ProxyCredentials, SavedRecordsAndWhatCountsAsNothing)
{
    keychain("proxy:3128", record(true, "alice", "s3cret"));
    keychain("forget:1", record(false, "bob", "pw"));
    keychain("odd:1", record(true, "c", "pw") + "0");
    keychain("digit:1", "zz" + record(true, "c", "pw"));
    keychain("short:1", record(true, "c", "pw").substr(0, 8));
    keychain("both:1", record(true, "from-keychain", "k"));
    settings("both:1", record(true, "from-settings", "s"));
    settings("old:8080", record(true, "carol", "plain"));
    const struct {
        const char *realm;
        int show_dialog;
        std::string handed;
    } rows[] = {
        {"proxy:3128", 0, "alice/s3cret"},
        {"proxy:3128", 1, "-"}, // refused before: not sent twice
        {"forget:1", 0, "-"},
        {"odd:1", 0, "-"},
        {"digit:1", 0, "-"},
        {"short:1", 0, "-"},
        {"both:1", 0, "from-keychain/k"},
        {"old:8080", 0, "carol/plain"},
        {"unknown:1", 0, "-"},
        {"", 0, "-"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(lookup(r.realm, r.show_dialog), r.handed) << r.realm << " " << r.show_dialog;
}

TEST_F(ProxyCredentials, RecordKeepsTheDecodedValuesAndTheLogNoPassword)
{
    keychain("proxy:3128", record(false, "alice", "s3cret"));
    log_lines log;
    http_authentication_dialog_data data;
    auto never = [](void *, const char *) { ADD_FAILURE() << "handed over"; };
    EXPECT_TRUE(http_authentication_show_dialog(data, 0, "proxy:3128", never, nullptr, never, nullptr));
    EXPECT_EQ(data.user, "alice");
    EXPECT_EQ(data.password, "s3cret");
    EXPECT_FALSE(data.remember);
    http_authentication_dialog_data none;
    none.remember = false;
    EXPECT_TRUE(http_authentication_show_dialog(none, 0, "nothing:1", never, nullptr, never, nullptr));
    EXPECT_TRUE(none.remember);

    keychain("proxy:3128", record(true, "alice", "s3cret"));
    EXPECT_EQ(lookup("proxy:3128"), "alice/s3cret");
    EXPECT_EQ(lookup("nothing:1"), "-");
    const std::string text = log.all();
    EXPECT_NE(text.find("request in realm [proxy:3128], show_dialog=0"), std::string::npos) << text;
    EXPECT_NE(text.find("trying saved account [proxy:3128][alice]"), std::string::npos) << text;
    EXPECT_NE(text.find("cache only access, failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(ProxyCredentials, ProviderRefusesInsteadOfRepeatingRefusedCredentials)
{
    keychain("proxy:3128", record(true, "alice", "s3cret"));
    mirn::object<mirn::httpt_password> provider = QtUtils::saved_proxy_credentials();
    std::string user, password;
    provider->ask(false, "proxy:3128", user, password);
    EXPECT_EQ(user + "/" + password, "alice/s3cret");
    EXPECT_THROW(provider->ask(true, "proxy:3128", user, password), mirn::exception);
    EXPECT_THROW(provider->ask(false, "other:1", user, password), mirn::exception);
    // The settings domain is only read.
    EXPECT_FALSE(QSettings("Tevrin", service).contains(QString::fromStdString(xstd::hexcode("proxy:3128"))));
}

} // namespace http_auth_test
