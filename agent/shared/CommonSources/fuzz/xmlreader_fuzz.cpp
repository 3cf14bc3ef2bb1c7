// libFuzzer target: the agent's XML file reader. The input is written to a
// file in a fresh temporary folder beside a sentinel file; reading it either
// throws (a Poco exception) or gives a document nested no deeper than 256
// elements in which no text comes from an external entity (the sentinel's
// text never appears). The elements of the tag are walked with getTagValue
// to the end.
#include "CYNX2XMLReader.h"

#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>

#include "fuzz_temp.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const char kSentinelText[] = "qel-fuzz-sentinel-9c41";

// <tmp>/qel-fuzz-xml-XXXXXX with "secret" (the sentinel, which the seeds
// name as a relative external entity) and "doc.xml" (the input).
const std::string &folder()
{
    static const std::string dir = [] {
        std::string path = qel_fuzz::make_temp_folder("qel-fuzz-xml");
        FILE *f = std::fopen((path + "/secret").c_str(), "w");
        if (!f)
            std::abort();
        std::fputs(kSentinelText, f);
        std::fclose(f);
        return path;
    }();
    return dir;
}

void check_document(Poco::XML::Node *root)
{
    std::vector<std::pair<Poco::XML::Node *, int>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        QEL_FUZZ_CHECK(depth <= 257); // the document node and 256 elements
        QEL_FUZZ_CHECK(node->getNodeValue().find(kSentinelText) == std::string::npos);
        for (Poco::XML::Node *child = node->firstChild(); child; child = child->nextSibling())
            todo.push_back({child, depth + 1});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (input.find(kSentinelText) != std::string::npos)
        return 0;
    const std::string path = folder() + "/doc.xml";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    try {
        CYNX2XMLReader reader(path, "item");
        QEL_FUZZ_CHECK(reader.getDocument() != nullptr);
        check_document(reader.getDocument());
        if (Poco::XML::Node *first = reader.getFirstElement()) {
            Poco::XML::NodeIterator it(first, Poco::XML::NodeFilter::SHOW_ALL);
            // Every node holds at least one input byte, so this walks past the end.
            for (std::size_t step = 0; step < size + 8; ++step)
                (void)CYNX2XMLReader::getTagValue(it, step % 2 == 0);
        }
    } catch (const Poco::Exception &) {
    } catch (const std::exception &) {
    }
    return 0;
}
