#include "../../e2e/e2e_support.h"

#include <mirn-rpt/app/rpcfilezip.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/host_hooks.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/unixtime.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <filesystem>
#include <thread>

namespace {

// Spill files of this process's buffers: they lie in its private folder
// inside the temporary folder.
int spill_files(const std::string &temp)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(temp, ec))
        n += e.path().filename().string().rfind("tmp_qel_if_", 0) == 0;
    return n;
}

using mirn::rpcfile;
using mirn::rpcfilezip;

// Records what prepare() was told about each chunk.
class recording_zip : public rpcfilezip {
public:
    using rpcfilezip::rpcfilezip;
    mirn::netbuf prepare(const mirn::netbuf &chunk, uint64_t remaining, bool last) override
    {
        calls.push_back({chunk.size(), remaining, last});
        return chunk;
    }
    struct call {
        int size;
        uint64_t remaining;
        bool last;
    };
    std::vector<call> calls;
};

struct zip_entry {
    int flags;
    std::string stamp;
    int method;
    uint64_t size;
    std::string md5;
};

class ZipStream : public e2e::root_test {
protected:
    void SetUp() override
    {
        e2e::root_test::SetUp();
        tree = root + "/tree";
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    }

    void mkdir_(const std::string &rel) { ASSERT_EQ(::mkdir((tree + "/" + rel).c_str(), 0755), 0) << rel; }
    void file(const std::string &rel, const std::string &bytes)
    {
        std::ofstream out(tree + "/" + rel, std::ios::binary);
        out << bytes;
    }

    static rpcfile item(const std::string &path, rpcfile::entry_type type)
    {
        rpcfile r;
        r.path = path;
        r.name = mirn::basename(path);
        r.type = type;
        return r;
    }
    void select(rpcfile &sel, const std::string &rel, rpcfile::entry_type type)
    {
        sel.children[rel] = item(tree + "/" + rel, type);
    }

    // Reads the whole archive in chunks of `step` and writes it to out.zip.
    std::string drain(mirn::refc_obj<recording_zip> &z, int step)
    {
        std::string archive;
        for (int i = 0; i < 100000; ++i) {
            mirn::netbuf chunk = z->next(step).sync(60000, false);
            if (chunk.empty() && !z->calls.empty() && z->calls.back().last)
                break;
            archive += chunk.to_string();
        }
        std::ofstream(root + "/out.zip", std::ios::binary) << archive;
        return archive;
    }

    // The program's output and exit status, waiting for its exit.
    static std::string run(const std::string &program, const std::vector<std::string> &args, long long &code)
    {
        mirn::process p(program, args);
        std::string text;
        while (p.read(&mirn::process::string_reader, &text, 120)) {
        }
        code = -1;
        p.wait(120, &code);
        return text;
    }

    std::map<std::string, zip_entry> read_back()
    {
        long long code = -1;
        const std::string text = run(MIRN_PYTHON, {MIRN_ZIP_READER, root + "/out.zip"}, code);
        EXPECT_EQ(code, 0) << text;
        std::map<std::string, zip_entry> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::istringstream cols(line);
            std::string col;
            while (std::getline(cols, col, '\t'))
                f.push_back(col);
            if (f.size() != 6)
                continue;
            out[f[0]] = {std::stoi(f[1]), f[2], std::stoi(f[3]), std::stoull(f[4]), f[5]};
        }
        return out;
    }

    int unzip_test()
    {
        long long code = -1;
        run(MIRN_UNZIP, {"-t", "-q", root + "/out.zip"}, code);
        return static_cast<int>(code);
    }

    static std::string md5_hex(const std::string &bytes) { return xstd::hexcode(mirn::get_md5(bytes)); }

    std::string tree;
};

TEST_F(ZipStream, TreeReadsBackWithNamesFlagsZeroDatesAndDeflate)
{
    mkdir_("dir");
    mkdir_("closed");
    mkdir_("all");
    mkdir_("all/sub");
    file("empty.txt", "");
    const std::string inner = mirn_test::pattern(300000);
    file("dir/inner.bin", inner);
    file("closed/x", "not in the archive");
    file("all/sub/y", "why");
    file("all/z", "zed");
    file("\xC3\xA9t\xC3\xA9.txt", "summer");
    rpcfile sel;
    sel.path = tree + "/";
    select(sel, "empty.txt", rpcfile::entry_file);
    select(sel, "dir", rpcfile::entry_dir);
    sel.children["dir"].children["inner.bin"] = item(tree + "/dir/inner.bin", rpcfile::entry_file);
    select(sel, "closed", rpcfile::entry_dir_closed);
    sel.children["closed"].children["x"] = item(tree + "/closed/x", rpcfile::entry_file);
    select(sel, "all", rpcfile::entry_dir_all);
    select(sel, "\xC3\xA9t\xC3\xA9.txt", rpcfile::entry_file);
    select(sel, "missing", rpcfile::entry_file);

    mirn::refc_obj<recording_zip> z(new recording_zip(sel, true));
    EXPECT_TRUE(sel.children.empty()); // moved into the producer
    const std::string archive = drain(z, 4096);
    // Further requests complete at once with an empty last chunk.
    EXPECT_TRUE(z->next(4096).sync(0, false).empty());
    EXPECT_TRUE(z->calls.back().last);
    EXPECT_EQ(z->calls.back().remaining, 0u);
    // Once complete, remaining counts what was still to be handed out.
    bool seen_remaining = false;
    for (const auto &c : z->calls)
        if (c.remaining > 0) {
            EXPECT_GE(c.remaining, static_cast<uint64_t>(c.size));
            seen_remaining = true;
        }
    EXPECT_TRUE(seen_remaining);
    z.reset();

    const auto entries = read_back();
    std::vector<std::string> names;
    for (const auto &e : entries)
        names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"all/", "all/sub/", "all/sub/y", "all/z", "dir/", "dir/inner.bin",
                                               "empty.txt", "\xC3\xA9t\xC3\xA9.txt"}));
    for (const auto &e : entries) {
        EXPECT_EQ(e.second.flags & 0x800, 0x800) << e.first;
        EXPECT_EQ(e.second.stamp, "1980-0-0-0-0-0") << e.first;
        EXPECT_EQ(e.second.method, 8) << e.first;
    }
    EXPECT_EQ(entries.at("empty.txt").size, 0u);
    EXPECT_EQ(entries.at("dir/inner.bin").md5, md5_hex(inner));
    EXPECT_EQ(entries.at("all/z").md5, md5_hex("zed"));
    EXPECT_EQ(unzip_test(), 0);
    EXPECT_EQ(spill_files(root + "/tmp"), 0);
    (void)archive;
}

TEST_F(ZipStream, PlainNamesClearBitElevenAndDotDotGivesOnlyEndRecords)
{
    file("a", "alpha");
    rpcfile sel;
    sel.path = tree;
    select(sel, "a", rpcfile::entry_file);
    {
        mirn::refc_obj<recording_zip> z(new recording_zip(sel, false));
        drain(z, 65536);
    }
    auto entries = read_back();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("a").flags & 0x800, 0);
    EXPECT_EQ(unzip_test(), 0);

    rpcfile up;
    up.path = tree + "/../tree";
    select(up, "a", rpcfile::entry_file);
    mirn::refc_obj<recording_zip> z(new recording_zip(up, true));
    const std::string archive = drain(z, 65536);
    EXPECT_EQ(archive.size(), 22u); // the end-of-central-directory record alone
    EXPECT_EQ(archive.substr(0, 4), std::string("PK\x05\x06", 4));
    EXPECT_TRUE(read_back().empty());
}

TEST_F(ZipStream, BeneathABaseNothingOutsideIsRead)
{
    const std::string outside = root + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/secret") << "secret";
    mkdir_("share");
    file("share/ok", "fine");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/share/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (tree + "/share/filelink").c_str()), 0);
    const std::string base = tree + "/share";
    rpcfile sel;
    sel.path = base;
    sel.children["ok"] = item(base + "/ok", rpcfile::entry_file);
    sel.children["filelink"] = item(base + "/filelink", rpcfile::entry_file);
    sel.children["dirlink"] = item(base + "/dirlink", rpcfile::entry_dir_all);
    {
        mirn::refc_obj<recording_zip> z(new recording_zip(sel, true, &base));
        drain(z, 65536);
    }
    auto entries = read_back();
    std::vector<std::string> names;
    for (const auto &e : entries)
        names.push_back(e.first);
    // The expanded link lists as empty; the file link is skipped.
    EXPECT_EQ(names, (std::vector<std::string>{"dirlink/", "ok"}));

    // Expansion of the base itself lists links without following them.
    rpcfile whole;
    whole.path = tree;
    whole.children["share"] = item(base, rpcfile::entry_dir_all);
    {
        mirn::refc_obj<recording_zip> z(new recording_zip(whole, true, &base));
        drain(z, 65536);
    }
    names.clear();
    for (const auto &e : read_back())
        names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"share/", "share/ok"}));
}

std::atomic<bool> g_hold_armed{false};
mirn::semaphore *g_hold_reached = nullptr;
mirn::semaphore *g_hold_release = nullptr;
void hold_on_access(const char *path, size_t length, int)
{
    const std::string p(path, length);
    if (g_hold_armed && p.find("hold-me") != std::string::npos) {
        g_hold_armed = false;
        g_hold_reached->post();
        g_hold_release->wait();
    }
}

TEST_F(ZipStream, StoppingFailsAWaitingRequestInsteadOfDroppingIt)
{
    file("hold-me", mirn_test::pattern(1000));
    rpcfile sel;
    sel.path = tree;
    select(sel, "hold-me", rpcfile::entry_file);
    mirn::semaphore reached(10, 0), release(10, 0);
    g_hold_reached = &reached;
    g_hold_release = &release;
    g_hold_armed = true;
    *mirn::x_record_file_access = reinterpret_cast<void *>(&hold_on_access);
    auto *z = new rpcfilezip(sel, true);
    mirn::refc_obj<rpcfilezip> handle(z);
    ASSERT_TRUE(reached.wait_ms(30000)); // the worker is about to open the file: nothing is final yet
    mirn::fut<mirn::netbuf> waiting = z->next(65536);
    EXPECT_TRUE(waiting.pending());
    std::thread destroyer([&] { handle.reset(); });
    std::string failure;
    try {
        waiting.sync(30000, false);
    } catch (const mirn::exception &e) {
        failure = e.what();
    }
    release.post();
    destroyer.join();
    // The hook stays (disarmed): the log writer thread may read it at any time.
    EXPECT_EQ(failure, ":Error in 'stopped'");
}

// 128 files of 512 KiB that deflate cannot shrink.
class ZipStreamLarge : public ZipStream {
protected:
    void SetUp() override
    {
        ZipStream::SetUp();
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < 128; ++i) {
            std::string bytes(524288, '\0');
            for (size_t k = 0; k < bytes.size(); k += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&bytes[k], &x, 8);
            }
            const std::string name = "f" + std::to_string(1000 + i);
            file(name, bytes);
            digests[name] = md5_hex(bytes);
            select(selection, name, rpcfile::entry_file);
        }
        selection.path = tree;
    }
    rpcfile selection;
    std::map<std::string, std::string> digests;
};

TEST_F(ZipStreamLarge, SlowReaderHoldsAtMostTheMemoryLimitAndThePause)
{
    mirn::refc_obj<recording_zip> z(new recording_zip(selection, true));
    // Nothing is read until the worker has paused.
    ASSERT_TRUE(z->wait_for_state(rpcfilezip::throttled, 120000));
    uint64_t most_held = 0;
    int most_memory = 0;
    std::string archive;
    for (int i = 0; i < 100000; ++i) {
        const auto s = z->stats();
        most_held = std::max(most_held, s.end - s.start);
        most_memory = std::max(most_memory, s.memory);
        mirn::netbuf chunk = z->next(262144).sync(60000, false);
        if (chunk.empty() && z->calls.back().last)
            break;
        archive += chunk.to_string();
    }
    z.reset();
    EXPECT_LE(most_memory, 1048576);
    EXPECT_GT(most_held, 10485760u);
    EXPECT_LE(most_held, 10485760u + 1048576u + 65536u);
    std::ofstream(root + "/out.zip", std::ios::binary) << archive;
    const auto entries = read_back();
    ASSERT_EQ(entries.size(), digests.size());
    for (const auto &d : digests)
        EXPECT_EQ(entries.at(d.first).md5, d.second) << d.first;
}

TEST_F(ZipStreamLarge, DestroyingAThrottledProducerEndsTheWorker)
{
    {
        mirn::refc_obj<rpcfilezip> z(new rpcfilezip(selection, true));
        ASSERT_TRUE(z->wait_for_state(rpcfilezip::throttled, 120000));
        EXPECT_GT(spill_files(root + "/tmp"), 0);
    }
    // The worker was joined and its spill files are gone.
    EXPECT_EQ(spill_files(root + "/tmp"), 0);
}

} // namespace
