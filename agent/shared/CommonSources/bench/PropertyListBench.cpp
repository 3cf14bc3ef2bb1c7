// Reading one property list in its two forms: the binary reader against the
// XML reader (Poco's DOM under it) on the same data, an application's
// Info.plist grown to about 60 KB of XML: strings, numbers, dates, data,
// arrays of dictionaries.
#include "BinaryPlistWriter.h"
#include "CZQPropertyListX.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds the list on the first call and hands the same object to both benchmarks. The value is
// assembled in memory, written as XML, extended as text with a date and a data value, and read
// back, so the XML and binary inputs are both made from one parsed value.
const CZQPropertyListX &model()
{
    static const CZQPropertyListX value = [] {
        CZQPropertyListX root = CZQPropertyListX::dictionary();
        root.set("CFBundleIdentifier", CZQPropertyListX::string("com.example.Editor"));
        root.set("CFBundleShortVersionString", CZQPropertyListX::string("12.4.1"));
        CZQPropertyListX &types = root.set("CFBundleDocumentTypes", CZQPropertyListX::array());
        // Each entry holds four scalars and an array of two strings. For i = 4 they are "Document
        // kind 4", "Viewer", 4, false (4 % 3 is 1), and "ext4" with "alt4".
        for (int i = 0; i < 300; ++i) {
            CZQPropertyListX &type = types.append(CZQPropertyListX::dictionary());
            type.set("CFBundleTypeName", CZQPropertyListX::string("Document kind " + std::to_string(i)));
            type.set("CFBundleTypeRole", CZQPropertyListX::string(i % 2 ? "Editor" : "Viewer"));
            type.set("LSHandlerRank", CZQPropertyListX::integer(i));
            type.set("LSIsAppleDefaultForType", CZQPropertyListX::boolean(i % 3 == 0));
            CZQPropertyListX &extensions = type.set("CFBundleTypeExtensions", CZQPropertyListX::array());
            extensions.append(CZQPropertyListX::string("ext" + std::to_string(i)));
            extensions.append(CZQPropertyListX::string("alt" + std::to_string(i)));
        }
        std::string xml = root.toXML();
        // A date and a data value as an XML list has them.
        const std::string extra = "\t<key>Built</key>\n\t<date>2024-03-05T14:07:09Z</date>\n"
                                  "\t<key>Icon</key>\n\t<data>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=</data>\n";
        // The last closing tag is that of the root dictionary, so both keys land at the top level.
        // Searching from the front would put them inside a document type.
        xml.insert(xml.rfind("</dict>"), extra);
        CZQPropertyListX parsed;
        CZQPropertyListX::fromXML(xml, parsed);
        return parsed;
    }();
    return value;
}

void BM_ReadXmlPropertyList(benchmark::State &state)
{
    // The text is made before the loop, so only reading is timed.
    const std::string xml = model().toXML();
    for (auto _ : state) {
        // A fresh value in each pass means that its destruction is timed too.
        CZQPropertyListX value;
        benchmark::DoNotOptimize(CZQPropertyListX::parse(xml, value));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
    state.counters["bytes"] = double(xml.size());
}
BENCHMARK(BM_ReadXmlPropertyList)->Unit(benchmark::kMicrosecond);

void BM_ReadBinaryPropertyList(benchmark::State &state)
{
    const std::string binary = BinaryPlistWriter::fromModel(model());
    for (auto _ : state) {
        CZQPropertyListX value;
        // This is the same parse() call as for XML, so telling the two forms apart is part of both
        // timings.
        benchmark::DoNotOptimize(CZQPropertyListX::parse(binary, value));
    }
    // The rate counts bytes of the binary form, which differ in number from those of the XML. To
    // compare the two readers, use the time per iteration, since both read the same data.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(binary.size()));
    state.counters["bytes"] = double(binary.size());
}
BENCHMARK(BM_ReadBinaryPropertyList)->Unit(benchmark::kMicrosecond);

} // namespace
