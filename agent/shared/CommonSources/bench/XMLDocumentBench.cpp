// Throughput of the agent XML writer and of DOM parsing on a 10 MB asset
// document, with Poco's own DOMWriter/XMLWriter on the same tree beside them.
#include "CYNX2XMLMaker.h"
#include "CYNX2XMLReader.h"
#include "CYNX2XMLWriter.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/XML/XMLWriter.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The estimate below runs a little high; this lands just above 10 MB.
constexpr size_t kTargetBytes = 10u * 1024 * 1024 + 512 * 1024;

// Creates the directory on the first call and returns the same path from then on, so the
// benchmarks and the clean-up in main() agree on it. An unset or empty TMPDIR falls back to /tmp.
std::string benchDir()
{
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/agent-xml-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return dir;
}

// Gives 0 when stat fails, so a file that was not written shows up as zero throughput.
size_t fileSize(const std::string &path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

// An asset document of software records, about 10 MB once written.
CYNX2XMLMaker &assetDocument()
{
    // The maker is built once and not deleted, so the tree stays valid for all the benchmarks that
    // share it. They ask for it ahead of their loops, which keeps the building out of the timings.
    static CYNX2XMLMaker *maker = [] {
        auto *m = new CYNX2XMLMaker("asset", "1.4", benchDir() + "/.assets.log");
        m->init();
        m->addXMLElement1("collected", "2024-05-06 09:15:00", nullptr);
        m->addXMLElement1("utc_diftime", "540", nullptr);
        size_t bytes = 0;
        // The loop ends on the estimated size, so the number of records follows from the length of
        // their texts.
        for (int i = 0; bytes < kTargetBytes; ++i) {
            const std::string n = std::to_string(i);
            // The element returned here is passed as the parent of the five elements that follow.
            Poco::XML::Element *record = m->addXMLElement("ynx2_asset_software", "name", "Application " + n, nullptr);
            m->addXMLElement("ynx2_asset_software", "version", "10.4." + n + " (build " + n + ")", record);
            m->addXMLElement("ynx2_asset_software", "path", "/Applications/Utilities/Application " + n + ".app", record);
            // The ampersand and angle brackets need escaping in XML, so the writers' escaping is
            // part of what is measured.
            m->addXMLElement("ynx2_asset_software", "vendor", "Vendor & Sons <" + n + ">", record);
            m->addXMLElement("ynx2_asset_software", "installed", "2024-05-06 09:15:00", record);
            m->addXMLElementAndAttr("info", "\xE3\x82\xA2\xE3\x83\x97\xE3\x83\xAA " + n, {{"lang", "ja"}}, record);
            // The number appears six times in a record: once each in name, path, vendor and info,
            // and twice in version. For i = 12 the estimate grows by 330 + 6 * 2 = 342 bytes.
            bytes += 330 + 6 * n.size();
        }
        return m;
    }();
    return *maker;
}

void BM_CYNX2XMLWriter(benchmark::State &state)
{
    CYNX2XMLMaker &maker = assetDocument();
    const std::string path = benchDir() + "/ynx2.xml";
    for (auto _ : state) {
        // A new writer is made in each pass, so its set-up and tear-down count towards the time as
        // well as the writing.
        CYNX2XMLWriter writer(path, maker.getDocument());
        if (!writer.writeNode())
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fileSize(path)));
    state.counters["file_MB"] = static_cast<double>(fileSize(path)) / 1e6;
}
BENCHMARK(BM_CYNX2XMLWriter)->Unit(benchmark::kMillisecond);

void BM_PocoXMLWriter(benchmark::State &state)
{
    CYNX2XMLMaker &maker = assetDocument();
    const std::string path = benchDir() + "/poco.xml";
    for (auto _ : state) {
        // Truncating leaves exactly one document in the file however many passes run, so the size
        // read after the loop is the size of one pass.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        Poco::XML::DOMWriter writer;
        writer.setNewLine("\r\n");
        // The declaration, indentation and CRLF line ends add bytes to the output, so the rate is
        // worked out from this file's own size.
        writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
        // The stream closes at the end of the pass, so the final flush is inside the timing.
        writer.writeNode(out, maker.getDocument());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fileSize(path)));
    state.counters["file_MB"] = static_cast<double>(fileSize(path)) / 1e6;
}
BENCHMARK(BM_PocoXMLWriter)->Unit(benchmark::kMillisecond);

void BM_DOMParse(benchmark::State &state)
{
    const std::string path = benchDir() + "/parse.xml";
    // The input is written ahead of the loop, so the timing covers reading alone.
    CYNX2XMLWriter(path, assetDocument().getDocument()).writeNode();
    for (auto _ : state) {
        // With a new reader in each pass no parsed tree carries over, and the parse is timed
        // whether the constructor or getElements() does it.
        CYNX2XMLReader reader(path, "ynx2_asset_software");
        benchmark::DoNotOptimize(reader.getElements());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fileSize(path)));
    state.counters["file_MB"] = static_cast<double>(fileSize(path)) / 1e6;
}
BENCHMARK(BM_DOMParse)->Unit(benchmark::kMillisecond);

// Poco's DOMParser alone, without the reader's nesting limit.
void BM_PocoDOMParser(benchmark::State &state)
{
    const std::string path = benchDir() + "/parse.xml";
    // Writing the file here as well lets this benchmark run alone under a filter, on input made
    // from the same tree as for BM_DOMParse.
    CYNX2XMLWriter(path, assetDocument().getDocument()).writeNode();
    for (auto _ : state) {
        Poco::XML::DOMParser parser;
        // The AutoPtr takes over the reference that parse() returns and releases the document at
        // the end of the pass, so freeing the tree is timed too.
        Poco::AutoPtr<Poco::XML::Document> document = parser.parse(path);
        benchmark::DoNotOptimize(document.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fileSize(path)));
    state.counters["file_MB"] = static_cast<double>(fileSize(path)) / 1e6;
}
BENCHMARK(BM_PocoDOMParser)->Unit(benchmark::kMillisecond);

} // namespace

// A hand-written main() is needed because the shared directory can go only after the last
// benchmark has run.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string dir = benchDir();
    // rmdir takes only an empty directory, so the files go first. For a benchmark that a filter
    // left out, unlink just fails, and its result is ignored.
    for (const char *name : {"/ynx2.xml", "/poco.xml", "/parse.xml"})
        ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
    return 0;
}
