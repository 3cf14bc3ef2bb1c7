// Ratios within one run: assembling a signed four-part program next to
// OpenSSL's SHA-512 of the same bytes (the digest the assembly cannot
// avoid); loading and unpacking a 10 MB action package next to the
// signature check alone and the unpacking alone.
#include "bench_app.h"
#include <qel_ondurix/control/jox_rpc_con_action.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>
#include <mirn_pack_tool/pack_writer.h>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

namespace signed_action_bench {

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/signed-action-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        std::filesystem::create_directories(dir + "/install");
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
        // One base library for the whole program: every benchmark file's
        // environment may come first.
        ondurix_bench::library();
        qel_jox::action::set_test_keys({mirn_pack::public_key_blob()});
    }
    ~environment() { std::filesystem::remove_all(dir); }
    std::string dir;
};
environment &env()
{
    static environment e;
    return e;
}

// Bytes that compress a little, as programs do.
std::string program_bytes(size_t size)
{
    std::mt19937 random(7);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(i % 3 == 0 ? random() : i & 0x3f);
    return out;
}

std::string sha512(const std::string &bytes)
{
    std::string out(SHA512_DIGEST_LENGTH, '\0');
    SHA512(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

constexpr size_t program_size = 8u << 20;

const std::string &program()
{
    static const std::string p = program_bytes(program_size);
    return p;
}

mirn::netbuf signed_package()
{
    const std::string &whole = program();
    const size_t part = whole.size() / 4;
    mirn::netbuf p;
    for (int i = 3; i >= 0; --i) {
        mirn_packet<bool>::push(p, false);
        mirn_packet<mirn::netbuf>::push(p, mirn::netbuf());
        mirn_packet<mirn::netbuf>::push(p, mirn::netbuf::from_string(whole.substr(size_t(i) * part, part)));
        mirn_packet<bool>::push(p, true);
    }
    mirn_packet<unsigned long long>::push(p, 4);
    mirn_packet<std::string>::push(p, sha512(whole));
    mirn::netbuf extension;
    mirn_packet<int>::push(extension, 1);
    mirn_packet<mirn::netbuf>::push(extension, mirn::netbuf());
    mirn_packet<mirn::netbuf>::push(p, extension);
    return p;
}

void BM_UnpackSigned(benchmark::State &state)
{
    env();
    const mirn::netbuf package = signed_package();
    for (auto _ : state) {
        mirn::netbuf out = jox::control_rpc::unpack_signed(package);
        if (out.size() != int(program_size))
            state.SkipWithError(("not assembled: " + std::to_string(out.size())).c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(program_size));
}
BENCHMARK(BM_UnpackSigned)->Unit(benchmark::kMillisecond);

void BM_OpenSslSha512(benchmark::State &state)
{
    const std::string &whole = program();
    for (auto _ : state)
        benchmark::DoNotOptimize(sha512(whole));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(program_size));
}
BENCHMARK(BM_OpenSslSha512)->Unit(benchmark::kMillisecond);

struct action_package {
    std::string bytes;
    std::string content;
    std::map<std::string, std::string> fields;
    jox::string_map definition;
};
const action_package &package_10mb()
{
    static const action_package p = [] {
        action_package a;
        a.content = mirn_pack::lzma_alone(mirn_pack::minitar("pkg", {{"run", program_bytes(10u << 20)}}), 1);
        a.bytes = mirn_pack::signed_file({{"name", "bench"}, {"execute", "run"}, {"allow", "*"}}, &a.content);
        std::string payload;
        mirn::kv_load_content(a.bytes, a.fields, &payload);
        a.definition = {{"name", "bench"}, {"execute", "run"}, {"allow", "*"}, {"signature", a.fields["signature"]}};
        return a;
    }();
    return p;
}

void extract_once(const std::string &content)
{
    std::unique_ptr<mirn::lock_directory> dir(
        mirn::extract_lz_files_ex(jox_utils::get_path_install("actions"), content, nullptr));
    if (!dir)
        return;
    const std::string path = dir->path;
    dir.reset();
    std::filesystem::remove_all(path);
}

void BM_ActionLoadAndExtract(benchmark::State &state)
{
    env();
    const action_package &p = package_10mb();
    const mirn::netbuf bytes = mirn::netbuf::from_string(p.bytes);
    for (auto _ : state) {
        mirn::refc_obj<qel_jox::action> a(
            new qel_jox::action("bench", p.definition, {}, mirn::refc_obj<qel_jox::control_rpc>()));
        a->load(bytes);
        extract_once(a->package_content);
    }
}
BENCHMARK(BM_ActionLoadAndExtract)->Unit(benchmark::kMillisecond);

void BM_KvVerifyAlone(benchmark::State &state)
{
    env();
    const action_package &p = package_10mb();
    const std::string key = mirn_pack::public_key_blob();
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::kv_verify(key, p.fields, &p.content));
}
BENCHMARK(BM_KvVerifyAlone)->Unit(benchmark::kMillisecond);

void BM_ExtractAlone(benchmark::State &state)
{
    env();
    const action_package &p = package_10mb();
    for (auto _ : state)
        extract_once(p.content);
}
BENCHMARK(BM_ExtractAlone)->Unit(benchmark::kMillisecond);

} // namespace signed_action_bench
