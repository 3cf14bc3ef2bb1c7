// Replays every committed corpus file of each fuzz target through its entry
// function, one test per target. A crash or a failed oracle check ends the
// test; the file being replayed is named on stderr first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct qel_fuzz_target {
    const char *name;
    int (*entry)(const uint8_t *, size_t);
    const char *corpus;
};

#include QEL_FUZZ_REPLAY_TABLE

void PrintTo(const qel_fuzz_target &target, std::ostream *out) { *out << target.name; }

class FuzzCorpusReplay : public ::testing::TestWithParam<qel_fuzz_target> {};

TEST_P(FuzzCorpusReplay, EveryCommittedInputRunsClean)
{
    const qel_fuzz_target &target = GetParam();
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(target.corpus))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no corpus in " << target.corpus;
    for (const auto &path : files) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s\n", path.c_str());
        // libFuzzer never hands a null pointer, even for an empty input.
        static const uint8_t none = 0;
        EXPECT_EQ(target.entry(bytes.empty() ? &none : bytes.data(), bytes.size()), 0) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzCorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<qel_fuzz_target> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
