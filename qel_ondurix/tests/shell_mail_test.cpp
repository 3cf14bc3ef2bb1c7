// Invitation e-mail: the "mailto:" link that the desktop's stand-in `open`
// receives for ready messages and for templates.
#include "qt_app.h"
#include "shell_root.h"

#include <qel_ondurix/shell/jox_mail.h>

#include <support/log_capture.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using mail_fields = std::map<std::string, std::string>;

class MailLink : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        ondurix_test::qt_app();
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        std::filesystem::create_directories(root + "/var/log");
    }
    // The link the desktop was asked to open; "" when nothing came.
    std::string opened()
    {
        const std::string path = root + "/var/log/open.args";
        if (!net_test::eventually([&] { return std::filesystem::exists(path); }))
            return "";
        const std::string args = read(path);
        std::filesystem::remove(path);
        const std::string head = "--\n";
        if (args.compare(0, head.size(), head) != 0 || args.empty() || args.back() != '\n')
            return "unexpected: " + args;
        return args.substr(head.size(), args.size() - head.size() - 1);
    }
};

TEST_F(MailLink, ReadyMessageTrimsTheSubjectAndPrefersTheFlatBody)
{
    const struct {
        mail_fields mail;
        const char *link;
    } cases[] = {
        {{{"subject", "  Files\n"}, {"body", "<b>x</b>"}}, "mailto:?subject=Files&body=%3cb%3ex%3c%2fb%3e"},
        {{{"subject", "\tHi \r"}, {"body", "rich"}, {"flatbody", "flat text"}}, "mailto:?subject=Hi&body=flat%20text"},
        {{{"subject", "s"}, {"body", "b"}, {"flatbody", ""}, {"other", "ignored"}}, "mailto:?subject=s&body=b"},
        {{}, "mailto:"},
    };
    for (const auto &c : cases) {
        const mail_fields before = c.mail;
        qel_jox::mail_send(c.mail);
        EXPECT_EQ(opened(), c.link);
        EXPECT_EQ(c.mail, before);
    }
}

TEST_F(MailLink, TemplateLosesItsMarkupAndGetsItsPlaceholders)
{
    const struct {
        mail_fields mail;
        const char *link;
    } cases[] = {
        // A line break, and a link that reads as its target.
        {{{"subject", "Share %name%"},
          {"body", "<p>First line<br/>then <a href=\"https://x.invalid/f\">this link</a> end</p>"},
          {"name", "Docs"}},
         "mailto:?subject=Share%20Docs&body=First%20line%0athen%20https%3a%2f%2fx%2einvalid%2ff%20end"},
        // A placeholder without an entry stays; a value holding a later
        // key's placeholder is replaced again, in key order.
        {{{"subject", "%a% %zz%"}, {"body", "<p>%a%</p>"}, {"a", "%b%"}, {"b", "B"}},
         "mailto:?subject=B%20%25zz%25&body=B"},
        {{{"subject", ""}, {"body", ""}}, "mailto:"},
    };
    for (auto c : cases) {
        qel_jox::mail_translate_send(c.mail);
        EXPECT_EQ(opened(), c.link);
        EXPECT_EQ(c.mail.count("subject") + c.mail.count("body"), 0u);
    }
}

TEST_F(MailLink, MalformedTemplateIsLoggedAndSentAsItCame)
{
    mirn_test::log_capture log;
    mail_fields mail{{"subject", "S"}, {"body", "<p>open <b>bold</p> %x%"}, {"x", "1"}};
    qel_jox::mail_translate_send(mail);
    EXPECT_EQ(opened(), "mailto:?subject=S&body=%3cp%3eopen%20%3cb%3ebold%3c%2fp%3e%201");
    EXPECT_TRUE(log.wait("mail_translate_send: invalid mail provided: ", 5000));
}

TEST_F(MailLink, NothingThrowsWithoutAMailProgram)
{
    std::filesystem::remove(root + "/usr/bin/open");
    mail_fields mail{{"subject", "S"}, {"body", "<p>b</p>"}};
    EXPECT_NO_THROW(qel_jox::mail_send(mail));
    EXPECT_NO_THROW(qel_jox::mail_translate_send(mail));
}

} // namespace
