#pragma once
// What the session-logger tests share: a published document in a fresh
// root, and its records of one kind as "command|field=value|..." lines
// (the time fields by name only).
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerX.h"
#include "OplogTestSupport.h"
#include "CZQSystemGUIX.h"

#include <map>

#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oplog_test {

inline std::vector<std::string> recordsOf(CYNX2OperationLogXMLMaker &maker, const std::string &tag)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    for (Poco::XML::Node *record = maker.getRoot()->firstChild(); record; record = record->nextSibling()) {
        if (record->nodeName() != tag)
            continue;
        std::string line;
        for (Poco::XML::Node *field = record->firstChild(); field; field = field->nextSibling()) {
            const std::string name = field->nodeName();
            if (name == "command")
                line += field->innerText();
            else if (name == "utc_diftime")
                line += "|" + name;
            else
                line += "|" + name + "=" + field->innerText();
        }
        out.push_back(line);
    }
    return out;
}

class PublishedDocument : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.init());
        CYNX2OperationLoggerX::setXMLMaker(&maker);
    }
    void TearDown() override { CYNX2OperationLoggerX::setXMLMaker(nullptr); }

    OplogRoot root;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", root.agentDir() + "/.operation.log", nullptr};
};

// A window list the test sets; installed while it lives.
class FakeWindows : public CZQWindowListSource
{
public:
    FakeWindows() { CZQSystemGUIX::setWindowListSource(this); }
    ~FakeWindows() override { CZQSystemGUIX::setWindowListSource(nullptr); }
    bool copyWindowList(std::vector<CZQWindowInfo> &windows) override
    {
        windows = list;
        return available;
    }
    std::string processPath(pid_t pid) override { return paths.count(pid) ? paths[pid] : std::string(); }

    std::vector<CZQWindowInfo> list;
    std::map<pid_t, std::string> paths;
    bool available = true;
};

} // namespace oplog_test
