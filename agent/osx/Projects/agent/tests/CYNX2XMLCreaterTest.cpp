#include "CYNX2XMLCreater.h"

#include <gtest/gtest.h>

TEST(XMLCreater, DeliveryFileDocumentNamesTheFileOnce)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Installer.pkg", "<filename>Installer.pkg</filename>"},
        {"R&D <tools>.zip", "<filename>R&amp;D &lt;tools&gt;.zip</filename>"},
        {"ツール.dmg", "<filename>ツール.dmg</filename>"},
    };
    for (const auto &[name, element] : cases) {
        std::string document;
        ASSERT_TRUE(CYNX2XMLCreater::typeFilename("deliveryfile", name, document));
        EXPECT_EQ(document, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ynx2 ver=\"1.0\" type=\"deliveryfile\">" +
                                element + "</ynx2>");
    }
}
