// Ratios within one run, on the same 8 MiB file of mixed bytes:
// - "read" to the end in 262144-byte requests next to pread(2) of the
//   same pieces;
// - gzip "read" to the end next to one zlib gzip stream fed the same
//   65536-byte pieces;
// - an upload in 65536-byte chunks by the offset method (temporary file,
//   ranges, the move into place) next to pwrite of the same chunks.
#include "bench_app.h"
#include <qel_ondurix/control/jox_file_transfer.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/config_store.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace file_transfer_bench {

constexpr uint64_t k_size = 8u << 20;
constexpr uint64_t k_read = 262144;
constexpr uint64_t k_chunk = 65536;

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/file-transfer-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        std::filesystem::create_directories(dir + "/share");
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
        // One base library for the whole program: every benchmark file's
        // environment may come first.
        ondurix_bench::library();
        // Text-like bytes: compressible, not trivially so.
        std::mt19937 random(8);
        data.resize(k_size);
        for (char &c : data)
            c = char(' ' + random() % 40);
        std::ofstream(dir + "/share/f.bin", std::ios::binary) << data;
        for (const auto &[field, value] : {std::pair<const char *, std::string>{"type", "0"},
                                           {"root", dir + "/share"}, {"permission", "full"}, {"auth", "anon"}})
            xstd::set_config_string_ex(xstd::system, std::string("Qel Ondurix\\fs_b/") + field, value, xstd::file);
    }
    ~environment() { std::filesystem::remove_all(dir); }
    std::string dir;
    std::string data;
    qel_jox::file_connection con;
};
environment &env()
{
    static environment e;
    return e;
}

mirn::netbuf request(const std::string &command, const std::string &name, mirn::netbuf fields)
{
    mirn_packet<std::string>::push(fields, name);
    mirn_packet<std::string>::push(fields, command);
    mirn_packet<std::string>::push(fields, std::string("b"));
    return fields;
}

void BM_FileReadPlain(benchmark::State &state)
{
    environment &e = env();
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < k_size; offset += k_read) {
            mirn::netbuf fields;
            mirn_packet<uint64_t>::push(fields, k_read);
            mirn_packet<uint64_t>::push(fields, offset);
            mirn::netbuf args = request("read", "f.bin", fields);
            benchmark::DoNotOptimize(qel_jox::file_packet(e.con, nullptr, args, "").data.size());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_size));
}
BENCHMARK(BM_FileReadPlain)->Unit(benchmark::kMillisecond);

void BM_Read2OfTheSamePieces(benchmark::State &state)
{
    environment &e = env();
    std::string buffer(k_read, '\0');
    for (auto _ : state) {
        const int fd = ::open((e.dir + "/share/f.bin").c_str(), O_RDONLY);
        for (uint64_t offset = 0; offset < k_size; offset += k_read)
            benchmark::DoNotOptimize(::pread(fd, &buffer[0], k_read, off_t(offset)));
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_size));
}
BENCHMARK(BM_Read2OfTheSamePieces)->Unit(benchmark::kMillisecond);

void BM_FileReadGzip(benchmark::State &state)
{
    environment &e = env();
    for (auto _ : state) {
        uint64_t offset = 0;
        bool more = true;
        while (more) {
            mirn::netbuf fields;
            mirn_packet<std::string>::push(fields, std::string("z"));
            mirn_packet<uint64_t>::push(fields, k_read);
            mirn_packet<uint64_t>::push(fields, offset);
            mirn::netbuf args = request("read", "f.bin", fields);
            mirn::netbuf reply = qel_jox::file_packet(e.con, nullptr, args, "").data;
            mirn::netbuf data;
            std::string id;
            uint64_t consumed = 0;
            mirn_packet<mirn::netbuf>::pop(reply, data);
            mirn_packet<std::string>::pop(reply, id);
            mirn_packet<bool>::pop(reply, more);
            mirn_packet<uint64_t>::pop(reply, consumed);
            offset += consumed;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_size));
}
BENCHMARK(BM_FileReadGzip)->Unit(benchmark::kMillisecond);

void BM_ZlibGzipOfTheSamePieces(benchmark::State &state)
{
    environment &e = env();
    for (auto _ : state) {
        mirn::zlib_compress compressor(true);
        mirn::netbuf out;
        for (uint64_t offset = 0; offset < k_size; offset += k_chunk)
            compressor.push(out, e.data.data() + offset, (unsigned long)k_chunk);
        compressor.finish(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_size));
}
BENCHMARK(BM_ZlibGzipOfTheSamePieces)->Unit(benchmark::kMillisecond);

void BM_OffsetUpload(benchmark::State &state)
{
    environment &e = env();
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < k_size; offset += k_chunk) {
            mirn::netbuf fields;
            mirn_packet<mirn::netbuf>::push(fields, mirn::netbuf::from_buffer(e.data.data() + offset, int(k_chunk)));
            mirn_packet<bool>::push(fields, offset + k_chunk == k_size);
            mirn_packet<uint64_t>::push(fields, offset);
            mirn_packet<uint64_t>::push(fields, k_size);
            mirn::netbuf args = request("write", "up.bin", fields);
            qel_jox::file_packet(e.con, nullptr, args, "");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_size));
}
BENCHMARK(BM_OffsetUpload)->Unit(benchmark::kMillisecond);

void BM_PwriteOfTheSameChunks(benchmark::State &state)
{
    environment &e = env();
    for (auto _ : state) {
        const std::string path = e.dir + "/share/plain.bin";
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        for (uint64_t offset = 0; offset < k_size; offset += k_chunk)
            benchmark::DoNotOptimize(::pwrite(fd, e.data.data() + offset, k_chunk, off_t(offset)));
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * k_size));
}
BENCHMARK(BM_PwriteOfTheSameChunks)->Unit(benchmark::kMillisecond);

} // namespace file_transfer_bench
