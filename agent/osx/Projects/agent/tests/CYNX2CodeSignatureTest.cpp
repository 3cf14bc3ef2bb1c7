#include "CYNX2CodeSignature.h"

#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class CodeSignature : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CYNX2CodeSignature::makeKeyPair(mPrivate, mPublic));
        ASSERT_TRUE(CYNX2CodeSignature::makeKeyPair(mForeignPrivate, mForeignPublic));
        CYNX2CodeSignature::setTrustedKeyForTesting(mPublic);
    }
    void TearDown() override { CYNX2CodeSignature::setTrustedKeyForTesting(""); }

    bool verifies(const std::string &bytes)
    {
        const std::string path = mDir.file("program");
        std::filesystem::remove(path);
        writeFile(path, bytes);
        std::string problem;
        return CYNX2CodeSignature::verify(path, problem);
    }

    TestTempDir mDir;
    std::string mPrivate, mPublic, mForeignPrivate, mForeignPublic;
};

TEST_F(CodeSignature, OnlyTheTrustedKeysSignatureOverTheWholeProgramVerifies)
{
    const std::string program = std::string("\x7f" "ELF", 4) + std::string(100000, 'x');
    std::string good = program;
    ASSERT_TRUE(CYNX2CodeSignature::sign(good, mPrivate));
    EXPECT_TRUE(verifies(good));

    std::string foreign = program;
    ASSERT_TRUE(CYNX2CodeSignature::sign(foreign, mForeignPrivate));
    EXPECT_FALSE(verifies(foreign));

    std::string tampered = good;
    tampered[50000] = 'y';
    EXPECT_FALSE(verifies(tampered));

    std::string longer = good; // bytes slipped in ahead of the trailer
    longer.insert(program.size(), "extra");
    EXPECT_FALSE(verifies(longer));

    EXPECT_FALSE(verifies(program)) << "unsigned";
    EXPECT_FALSE(verifies("")) << "empty";
    std::string badLength = good;
    badLength[badLength.size() - 9] = '\x7f'; // a signature length beyond the file
    EXPECT_FALSE(verifies(badLength));
    EXPECT_FALSE(verifies(good.substr(good.size() - 20))) << "a trailer alone";
}

TEST_F(CodeSignature, FailsClosedWithoutAKeyAndOnLinks)
{
    std::string good = "program";
    ASSERT_TRUE(CYNX2CodeSignature::sign(good, mPrivate));
    writeFile(mDir.file("real"), good);
    std::filesystem::create_symlink(mDir.file("real"), mDir.file("link"));
    std::string problem;
    EXPECT_TRUE(CYNX2CodeSignature::verify(mDir.file("real"), problem)) << problem;
    EXPECT_FALSE(CYNX2CodeSignature::verify(mDir.file("link"), problem));
    EXPECT_FALSE(CYNX2CodeSignature::verify(mDir.file("missing"), problem));
    EXPECT_FALSE(CYNX2CodeSignature::verify(mDir.path(), problem)) << "a directory";

    CYNX2CodeSignature::setTrustedKeyForTesting("not a key");
    EXPECT_FALSE(CYNX2CodeSignature::verify(mDir.file("real"), problem));
    CYNX2CodeSignature::setTrustedKeyForTesting(mForeignPrivate); // a private key is no public key
    EXPECT_FALSE(CYNX2CodeSignature::verify(mDir.file("real"), problem));
    CYNX2CodeSignature::setTrustedKeyForTesting("");
    EXPECT_FALSE(CYNX2CodeSignature::verify(mDir.file("real"), problem)) << "the build names no key";
}

} // namespace
