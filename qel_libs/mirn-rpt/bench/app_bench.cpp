// The application additions next to their baselines in the same run:
// - zip streaming of 200 MiB of mixed files (text and random) next to
//   minizip writing the same files into a plain archive file and next to
//   zlib's raw deflate of the same bytes alone;
// - the offload buffer's append-and-pop while it spills next to the same
//   buffer never asked to spill;
// - the filter normaliser next to one check of the same filter text;
// - the XML buffer writer next to the string writer on the same events.
#include <mirn-rpt/app/filter_check.h>
#include <mirn-rpt/app/netbuff_offload.h>
#include <mirn-rpt/app/rpcfilezip.h>
#include <mirn-rpt/app/xml_write_buffer.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/data/xml_write_string.h>

#include <benchmark/benchmark.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t file_size = 4 << 20;
constexpr int file_count = 50; // 200 MiB

// The files, made once in a private folder and removed at exit.
struct mixed_tree {
    std::string dir;
    std::vector<std::string> files;
    mixed_tree()
    {
        std::string p = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/app-bench-XXXXXX";
        dir = mkdtemp(p.data());
        uint64_t x = 2463534242ull;
        const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
        for (int i = 0; i < file_count; ++i) {
            std::string bytes(file_size, '\0');
            if (i % 2 == 0) {
                for (size_t k = 0; k < bytes.size(); ++k)
                    bytes[k] = words[(k * 7 + k / 13) % words.size()];
            } else {
                for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    std::memcpy(&bytes[k], &x, 8);
                }
            }
            files.push_back(dir + "/f" + std::to_string(i));
            std::ofstream(files.back(), std::ios::binary) << bytes;
        }
    }
    ~mixed_tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

mixed_tree &tree()
{
    static mixed_tree t;
    return t;
}

void ZipStreaming(benchmark::State &state)
{
    const mixed_tree &t = tree();
    for (auto _ : state) {
        mirn::rpcfile sel;
        sel.path = t.dir;
        for (const auto &f : t.files) {
            mirn::rpcfile r;
            r.path = f;
            r.type = mirn::rpcfile::entry_file;
            sel.children[f.substr(t.dir.size() + 1)] = r;
        }
        mirn::refc_obj<mirn::rpcfilezip> z(new mirn::rpcfilezip(sel, true));
        size_t bytes = 0;
        for (;;) {
            mirn::netbuf chunk = z->next(1 << 20).sync(-1, false);
            if (chunk.empty() && z->state() == mirn::rpcfilezip::complete)
                break;
            bytes += static_cast<size_t>(chunk.size());
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size * file_count);
}
BENCHMARK(ZipStreaming)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void MinizipPlainFile(benchmark::State &state)
{
    const mixed_tree &t = tree();
    std::vector<char> block(262144);
    for (auto _ : state) {
        const std::string out = t.dir + "/plain.zip";
        zipFile zf = zipOpen64(out.c_str(), APPEND_STATUS_CREATE);
        for (const auto &f : t.files) {
            zipOpenNewFileInZip4_64(zf, f.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 20,
                                    2048, 0);
            std::ifstream in(f, std::ios::binary);
            while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
                zipWriteInFileInZip(zf, block.data(), static_cast<unsigned>(in.gcount()));
            zipCloseFileInZip(zf);
        }
        zipClose(zf, nullptr);
        std::filesystem::remove(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size * file_count);
}
BENCHMARK(MinizipPlainFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void ZlibDeflateAlone(benchmark::State &state)
{
    const mixed_tree &t = tree();
    std::vector<char> block(262144);
    std::vector<unsigned char> out(1 << 20);
    for (auto _ : state) {
        for (const auto &f : t.files) {
            z_stream z{};
            deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            std::ifstream in(f, std::ios::binary);
            int flush = Z_NO_FLUSH;
            do {
                in.read(block.data(), static_cast<std::streamsize>(block.size()));
                z.next_in = reinterpret_cast<unsigned char *>(block.data());
                z.avail_in = static_cast<unsigned>(in.gcount());
                flush = in ? Z_NO_FLUSH : Z_FINISH;
                do {
                    z.next_out = out.data();
                    z.avail_out = static_cast<unsigned>(out.size());
                    deflate(&z, flush);
                } while (z.avail_out == 0);
            } while (flush != Z_FINISH);
            deflateEnd(&z);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size * file_count);
}
BENCHMARK(ZlibDeflateAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Appends 64 KiB pieces and pops them again 256 MiB in all, holding about
// 8 MiB: with offload() after each append, all but 1 MiB of that spills.
void offload_round(benchmark::State &state, bool spill)
{
    const std::string piece(65536, 'p');
    for (auto _ : state) {
        mirn::netbuff_offload b(1048576);
        for (int i = 0; i < 4096; ++i) {
            b.append(piece.data(), piece.size());
            if (spill)
                b.offload();
            if (i >= 128)
                benchmark::DoNotOptimize(b.pop(65536));
        }
        while (!b.pop(1 << 20).empty()) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * 65536);
}
void OffloadSpilling(benchmark::State &state) { offload_round(state, true); }
void OffloadInMemory(benchmark::State &state) { offload_round(state, false); }
BENCHMARK(OffloadSpilling)->Unit(benchmark::kMillisecond);
BENCHMARK(OffloadInMemory)->Unit(benchmark::kMillisecond);

const std::string filter_text = "# office\nallow_mac 01:02:03:04:05:06; deny_ip 10.13.0.0/16\n"
                                "allow_ip 10.2.0.0/16; allow_user admin; allow_port 5900-5910,22\n"
                                "deny_user guest; allow_ip class_private; deny_all";

void FilterValidate(benchmark::State &state)
{
    for (auto _ : state) {
        bool ok = false;
        benchmark::DoNotOptimize(mirn::validate_custom_filter(filter_text, ok, false));
    }
}
void FilterCheck(benchmark::State &state)
{
    const std::map<std::string, std::string> connection{{"IP", "192.168.77.4"}, {"user", "operator"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::check_custom_filter(connection, filter_text, false));
}
BENCHMARK(FilterValidate);
BENCHMARK(FilterCheck);

template <class W>
void xml_events(W &w)
{
    for (int i = 0; i < 1000; ++i) {
        w.xml_sax_element_begin("session");
        w.xml_sax_element_attribute("status", "granted");
        w.xml_sax_element_attribute("user", "Operator \"O'Neil\" <ops>");
        w.xml_sax_element_children();
        w.xml_sax_text("connected from 10.0.0.1 & verified \xC3\xA9t\xC3\xA9");
        w.xml_sax_element_end("session");
    }
}
void XmlWriteBuffer(benchmark::State &state)
{
    size_t n = 0;
    for (auto _ : state) {
        mirn::netbuf out;
        mirn::xml_write_buffer w(&out);
        xml_events(w);
        n += static_cast<size_t>(out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(n));
}
void XmlWriteString(benchmark::State &state)
{
    size_t n = 0;
    for (auto _ : state) {
        std::string out;
        mirn::xml_write_string w(&out);
        xml_events(w);
        w.flush();
        n += out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(n));
}
BENCHMARK(XmlWriteBuffer);
BENCHMARK(XmlWriteString);

} // namespace

BENCHMARK_MAIN();
