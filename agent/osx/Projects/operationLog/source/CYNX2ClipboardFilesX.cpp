#include "CYNX2ClipboardFilesX.h"

#include "CFileBlocker.h"
#include "CYNX2Settings.h"
#include "CYNX2SimpleXMLMaker.h"
#include "CYNX2UserAgentDir.h"
#include "CYNX2XMLReader.h"
#include "CZQShareTime.h"

#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>

#include <algorithm>

namespace {

std::list<std::string> sDataFileNames;
std::list<std::string> sCopiedFiles;
time_t sLastCPModTime = 0;
time_t sLastDDModTime = 0;

// The list names inside the agent directory: its last path component.
std::string listName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isUpdateDataFile(const CYNX2UserAgentDir &dir, const std::string &path, time_t &remembered)
{
    time_t when = 0;
    if (path.empty() || !dir.modificationTime(listName(path), when))
        return false;
    if (when == remembered)
        return false;
    remembered = when;
    return true;
}

void readList(const CYNX2UserAgentDir &dir, const std::string &path)
{
    try {
        CFileBlocker blocker(dir, listName(path));
        CYNX2XMLReader reader(blocker.openedPath(), CYNX2ClipboardFilesX::XML_ROOT_TAG);
        Poco::XML::Node *root = reader.getFirstElement();
        if (!root)
            return;
        Poco::XML::NodeIterator it(root, Poco::XML::NodeFilter::SHOW_ALL);
        it.nextNode(); // the root itself
        for (Poco::XML::Node *node = it.nextNode(); node; node = it.nextNode()) {
            if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE &&
                node->nodeName() == CYNX2ClipboardFilesX::COPIED_FILE_TAG && node->firstChild())
                sCopiedFiles.push_back(CYNX2XMLReader::getTagValue(it, false));
        }
    } catch (...) {
    }
}

} // namespace

std::string CYNX2ClipboardFilesX::getDataFileName(int action)
{
    const char *name = action == COPY_BY_CP ? BY_CP : action == COPY_BY_DD ? BY_DD : nullptr;
    const std::string home = CYNX2Settings::getCurrentHomeDir();
    if (!name || home.empty())
        return std::string();
    return home + "/" + CYNX2Settings::USER_AGENT_DIR + "/" + name;
}

void CYNX2ClipboardFilesX::init()
{
    sDataFileNames.clear();
    const CYNX2UserAgentDir dir(CYNX2Settings::getCurrentHomeDir());
    for (int action : {COPY_BY_DD, COPY_BY_CP}) {
        const std::string path = getDataFileName(action);
        if (path.empty())
            continue;
        sDataFileNames.push_back(path);
        dir.remove(listName(path));
    }
}

void CYNX2ClipboardFilesX::setCopiedFiles(const std::list<std::string> &paths, int action)
{
    const std::string path = getDataFileName(action);
    if (path.empty())
        return;
    try {
        CYNX2SimpleXMLMaker maker(DOC_TYPE, DOC_VERSION, path);
        if (!maker.init())
            return;
        for (const std::string &file : paths)
            maker.addXMLElement(IGNORED_PARAM, COPIED_FILE_TAG, file, nullptr);
        maker.saveXML(true);
    } catch (...) {
    }
}

std::list<std::string> &CYNX2ClipboardFilesX::getCopiedFiles()
{
    const CYNX2UserAgentDir dir(CYNX2Settings::getCurrentHomeDir());
    const std::string cpPath = getDataFileName(COPY_BY_CP);
    const std::string ddPath = getDataFileName(COPY_BY_DD);
    const bool cpChanged = isUpdateDataFile(dir, cpPath, sLastCPModTime);
    bool ddChanged = false;
    for (int pass = 0; pass < 2 && !ddChanged; ++pass) {
        // The second look gives the clipboard logger time to finish a drop.
        CZQShareTime::shareNano(0);
        ddChanged = isUpdateDataFile(dir, ddPath, sLastDDModTime);
    }
    if (ddChanged || cpChanged)
        sCopiedFiles.clear();
    if (!sCopiedFiles.empty())
        return sCopiedFiles;
    for (const std::string &path : sDataFileNames) {
        readList(dir, path);
        if (!sCopiedFiles.empty()) {
            if (path == sDataFileNames.front()) // the drag-and-drop list
                dir.remove(listName(path));
            break;
        }
    }
    return sCopiedFiles;
}

void CYNX2ClipboardFilesX::eraseCopiedFiles(const std::string &path)
{
    auto found = std::find(sCopiedFiles.begin(), sCopiedFiles.end(), path);
    if (found != sCopiedFiles.end())
        sCopiedFiles.erase(found);
    if (sCopiedFiles.empty()) {
        const std::string dd = getDataFileName(COPY_BY_DD);
        if (!dd.empty())
            CYNX2UserAgentDir(CYNX2Settings::getCurrentHomeDir()).remove(listName(dd));
    }
}

const std::list<std::string> &CYNX2ClipboardFilesX::getDataFileNames() { return sDataFileNames; }

void CYNX2ClipboardFilesX::resetForTesting()
{
    sDataFileNames.clear();
    sCopiedFiles.clear();
    sLastCPModTime = 0;
    sLastDDModTime = 0;
}
