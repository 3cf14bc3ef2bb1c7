// The helper's package: the reader's checks in order, the package id, the
// installed package and its commands.
#include "helper_test_support.h"

#include <daemon/daemon_package.h>
#include <daemon/installation.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace helper_test;

class Package : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("package");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { mirn_test::remove_temp_dir(dir); }
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

const std::string good = R"({"files":["kvsc_daemon"],"commands":{"run":{"binary":"x"}},"signature":"YWJj"})";

// Pads a good package with blanks to exactly `size` bytes.
std::string sized(size_t size)
{
    std::string text = good;
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}

TEST_F(Package, ReaderChecksSizeJsonThenFilesCommandsSignatureInThatOrder)
{
    const struct {
        const char *name;
        std::string text;
        std::string error; // "" for a good package
    } cases[] = {
        {"exactly 51200 bytes", sized(51200), ""},
        {"51201 bytes", sized(51201), "daemon file missing or too big"},
        {"not JSON", "{\"files\":", "invalid daemon package"},
        {"none of the three", "{}", "files are missing"},
        {"files empty", R"({"files":[],"commands":{"a":{}},"signature":"YWJj"})", "files are missing"},
        {"files an object", R"({"files":{"a":1},"commands":{"a":{}},"signature":"YWJj"})", "files are missing"},
        {"commands empty", R"({"files":[1],"commands":{},"signature":"YWJj"})", "commands are missing"},
        {"commands an array", R"({"files":[1],"commands":[1],"signature":"YWJj"})", "commands are missing"},
        {"signature empty", R"({"files":[1],"commands":{"a":{}},"signature":""})", "signature is missing"},
        {"signature a number", R"({"files":[1],"commands":{"a":{}},"signature":5})", "signature is missing"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = write("p.json", k.text);
        if (k.error.empty()) {
            EXPECT_EQ(*daemon_impl::read_daemon_package(path).c_get("signature")->string_value(), "YWJj");
        } else {
            const std::string e = error_of([&] { daemon_impl::read_daemon_package(path); });
            EXPECT_TRUE(is_helper_error(e, k.error)) << e;
        }
    }
    const std::string e = error_of([&] { daemon_impl::read_daemon_package(dir + "/missing.json"); });
    EXPECT_TRUE(is_helper_error(e, "daemon file missing or too big")) << e;
}

TEST_F(Package, IdIsTheHexMd5OfTheDecodedSignature)
{
    qeljson::element p;
    qeljson::element::parse_json(p, good.data(), good.size());
    // MD5("abc"), "abc" being what "YWJj" decodes to.
    EXPECT_EQ(daemon_impl::daemon_package_id(p), "900150983cd24fb0d6963f7d28e17f72");
    p["signature"].make_string() = "YW!j";
    EXPECT_TRUE(is_helper_error(error_of([&] { daemon_impl::daemon_package_id(p); }), "package signature is invalid "));
    p["signature"].make_string().clear();
    EXPECT_TRUE(is_helper_error(error_of([&] { daemon_impl::daemon_package_id(p); }), "package signature is missing"));
}

TEST_F(Package, DefinitionsNeedABinaryAndKeepOnlyStrings)
{
    const struct {
        const char *name;
        std::string json;
        bool command;
        std::string binary;
        std::vector<std::string> args;
        std::map<std::string, std::string> params;
    } cases[] = {
        {"whole", R"({"binary":"b","args":["1",2,"3"],"options":{"continuous":"true","n":5,"o":{"x":"y"}}})", true, "b",
         {"1", "3"}, {{"continuous", "true"}}},
        {"binary only", R"({"binary":"b"})", true, "b", {"old"}, {{"old", "kept"}}},
        {"args not a list", R"({"binary":"b","args":"x","options":[1]})", true, "b", {"old"}, {{"old", "kept"}}},
        {"binary a number", R"({"binary":5,"args":["1"]})", false, "before", {"old"}, {{"old", "kept"}}},
        {"binary empty", R"({"binary":"","args":["1"]})", false, "before", {"old"}, {{"old", "kept"}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        qeljson::element d;
        qeljson::element::parse_json(d, k.json.data(), k.json.size());
        std::map<std::string, std::string> params{{"old", "kept"}};
        std::string binary = "before";
        std::vector<std::string> args{"old"};
        EXPECT_EQ(daemon_impl::parse_package_command(d, params, binary, args), k.command);
        EXPECT_EQ(binary, k.binary);
        EXPECT_EQ(args, k.args);
        EXPECT_EQ(params, k.params);
    }
}

TEST_F(Package, InstalledPackageIsBelievedOnlyWhenTrustedBoundedAndAnObject)
{
    package_fs fs;
    const std::string text =
        R"({"files":["f"],"commands":{"run":{"binary":"tool","args":["%a%"],"options":{"continuous":"true"}},)"
        R"("a.b":{"binary":"dotted"},"a":{"b":{"binary":"nested"}}},"signature":"YWJj"})";
    fs.package = text;
    daemon_service::installation &inst = daemon_service::installation::get();
    std::map<std::string, std::string> params;
    std::string exe;
    std::vector<std::string> args;
    ASSERT_TRUE(inst.get_command("local", "run", params, exe, args));
    EXPECT_EQ(exe, package_fs::dir() + "/tool");
    EXPECT_EQ(args, std::vector<std::string>{"%a%"});
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"continuous", "true"}}));
    // A dot in the command id is never a path into the package.
    EXPECT_TRUE(daemon_impl::get_package_command("local", "a.b").is_null());
    EXPECT_TRUE(daemon_impl::get_package_command("local", "missing").is_null());
    EXPECT_TRUE(daemon_impl::get_package_command("lo/cal", "run").is_null());
    EXPECT_FALSE(daemon_impl::load_installed_package("local").is_null());
    EXPECT_TRUE(daemon_impl::load_installed_package("../local").is_null());

    const struct {
        const char *name;
        std::optional<std::string> text;
        bool trusted;
    } unusable[] = {
        {"not trusted", text, false},
        {"over 51200 bytes", text.substr(0, text.size() - 1) + std::string(51200, ' ') + "}", true},
        {"not an object", std::string("[1]"), true},
        {"not JSON", std::string("{"), true},
        {"missing", std::nullopt, true},
    };
    for (const auto &k : unusable) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard l(fs.m);
            fs.package = k.text;
            fs.package_trusted = k.trusted;
        }
        EXPECT_TRUE(daemon_impl::load_installed_package("local").is_null());
        EXPECT_FALSE(inst.get_command("local", "run", params, exe, args));
    }
}

TEST_F(Package, TrustNeedsNoLinkOurOwnerAndNoWriteByOthers)
{
    daemon_impl::os_fs_impl fs;
    const std::string file = write("f", "x");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(fs.trusted(file));
    EXPECT_TRUE(fs.trusted(dir));
    for (mode_t mode : {0664, 0646}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_FALSE(fs.trusted(file)) << std::oct << mode;
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_FALSE(fs.trusted(dir + "/link"));
    EXPECT_FALSE(fs.trusted(dir + "/missing"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(fs.trusted(file));
    }
}

TEST_F(Package, InstanceFilesAreWrittenPrivateThroughATemporaryName)
{
    daemon_impl::os_fs_impl fs;
    const std::string target = dir + "/qel_agent_x.dat";
    ::umask(0);
    fs.put_file(target, mirn::netbuf::from_string("one"));
    ::umask(022);
    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A link at the name is replaced, never written through.
    const std::string victim = write("victim", "keep");
    ASSERT_EQ(::unlink(target.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    fs.put_file(target, mirn::netbuf::from_string("two"));
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fs.file_get(target, 3).to_string(), "two");
    EXPECT_EQ(fs.file_get(victim, 100).to_string(), "keep");
    EXPECT_THROW(fs.file_get(target, 2), mirn::exception);
    EXPECT_EQ(fs.find_files(dir + "/*.tmp").size(), 0u);
    EXPECT_EQ(fs.find_files(dir + "/.qel_agent*").size(), 0u);
    EXPECT_THROW(fs.is_file(dir + "/missing"), mirn::exception);
}

TEST_F(Package, HelperPathsNameTheLauncherBesideTheLibrary)
{
    const daemon_service::installation &inst = daemon_service::installation::get();
    EXPECT_EQ(daemon_impl::install_helper_files(inst), inst.program_dir() + "/kvsc_daemon");
    // The tests link the library statically: it is the test program.
    EXPECT_EQ(daemon_impl::helper_source_path(inst), mirn::dirname(mirn::get_exe_path()) + "/kvsc_daemon");
}

TEST_F(Package, ShippedPackageRestoresASessionFromItsConnectFile)
{
    const qeljson::element p = daemon_impl::read_daemon_package(SHIPPED_PACKAGE);
    EXPECT_EQ(daemon_impl::daemon_package_id(p).size(), 32u);
    std::map<std::string, std::string> params;
    std::string binary;
    std::vector<std::string> args;
    const qeljson::element *command = p.c_get("commands.connect_restore");
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(daemon_impl::parse_package_command(*command, params, binary, args));
    EXPECT_EQ(binary, "QelLightFast");
    EXPECT_EQ(args, (std::vector<std::string>{"--connect-restore", "%file_check%"}));
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"continuous", "true"}}));
}

} // namespace
