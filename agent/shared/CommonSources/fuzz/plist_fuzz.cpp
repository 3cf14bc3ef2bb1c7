// libFuzzer target: the property-list reader. A document either is refused
// (false, output untouched) or gives a value nested no deeper than the
// limit whose XML form reads back to a value with the same XML form. No
// external entity is fetched: a document naming this process's sentinel
// file never gives back its text.
#include "CZQPropertyListX.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kSentinelText[] = "qel-fuzz-sentinel-5f3a";

// The seeds name /tmp/qel-fuzz-plist-sentinel as an external entity; it is
// written when missing (with fixed text, so parallel runs agree).
void make_sentinel()
{
    static const bool made = [] {
        if (FILE *f = std::fopen("/tmp/qel-fuzz-plist-sentinel", "wx")) {
            std::fputs(kSentinelText, f);
            std::fclose(f);
        }
        return true;
    }();
    (void)made;
}

// Depth and sentinel check without recursion, so a deep value cannot
// overflow the checker's own stack.
void check_value(const CZQPropertyListX &root)
{
    std::vector<std::pair<const CZQPropertyListX *, int>> todo{{&root, 1}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        QEL_FUZZ_CHECK(depth <= CZQPropertyListX::kMaxDepth + 1);
        QEL_FUZZ_CHECK(value->text().find(kSentinelText) == std::string::npos);
        for (const auto &[key, item] : value->entries()) {
            QEL_FUZZ_CHECK(key.find(kSentinelText) == std::string::npos);
            todo.push_back({&item, depth + 1});
        }
        for (size_t i = 0; i < value->size(); ++i)
            todo.push_back({value->at(i), depth + 1});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    make_sentinel();
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    if (bytes.find(kSentinelText) != std::string::npos)
        return 0;

    CZQPropertyListX value = CZQPropertyListX::string("untouched");
    if (!CZQPropertyListX::fromXML(bytes, value)) {
        QEL_FUZZ_CHECK(value.isString() && value.text() == "untouched");
        return 0;
    }
    check_value(value);
    const std::string xml = value.toXML();
    CZQPropertyListX again;
    QEL_FUZZ_CHECK(CZQPropertyListX::fromXML(xml, again));
    QEL_FUZZ_CHECK(again.toXML() == xml);
    return 0;
}
