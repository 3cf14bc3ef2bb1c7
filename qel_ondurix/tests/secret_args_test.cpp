// The secret options of a session host's command line leave its argument
// vector for an owner-only file that goes with its holder.
#include "shell_root.h"

#include <qel_ondurix/shell/jox_secret_args.h>

#include <support/test_helpers.h>

#include <sys/stat.h>

namespace ondurix_test {
namespace {

using strings = std::vector<std::string>;

class SecretArgs : public shell_root {
protected:
    strings folders() const
    {
        strings out;
        for (const auto &e : std::filesystem::directory_iterator(root + "/tmp"))
            if (e.path().filename().string().rfind("qel_session_", 0) == 0)
                out.push_back(e.path().string());
        return out;
    }
};

TEST_F(SecretArgs, SecretsMoveIntoTheFileNamedWhereTheFirstStood)
{
    struct row {
        const char *what;
        strings in;
        strings kept; // "<cmd>" for the file's "--cmd" and its path
        std::string file;
    } rows[] = {
        {"nothing secret", {"--auto-close", "--on-connect", "x"}, {"--auto-close", "--on-connect", "x"}, ""},
        {"an option without a value", {"-a", "--connect"}, {"-a", "--connect"}, ""},
        {"code and password",
         {"-a", "--connect", "42", "-b", "--password", "p w\"q", "-c"},
         {"-a", "<cmd>", "-b", "-c"},
         "\"--connect\" \"42\" \"--password\" \"p w\\\"q\"\n"},
        {"a token first", {"--web-login", "t", "--connect"}, {"<cmd>", "--connect"}, "\"--web-login\" \"t\"\n"},
    };
    for (const row &r : rows) {
        strings args = r.in;
        {
            jox_utils::secret_args_file file;
            ASSERT_TRUE(file.move(args)) << r.what;
            const strings dirs = folders();
            if (r.file.empty()) {
                EXPECT_EQ(args, r.in) << r.what;
                EXPECT_TRUE(dirs.empty()) << r.what;
                continue;
            }
            ASSERT_EQ(dirs.size(), 1u) << r.what;
            const std::string path = dirs[0] + "/session.cmd";
            strings want;
            for (const std::string &k : r.kept) {
                if (k == "<cmd>") {
                    want.push_back("--cmd");
                    want.push_back(path);
                } else {
                    want.push_back(k);
                }
            }
            EXPECT_EQ(args, want) << r.what;
            EXPECT_EQ(mirn_test::read_file(path), r.file) << r.what;
            struct stat f {}, d {};
            ASSERT_EQ(::stat(path.c_str(), &f), 0);
            ASSERT_EQ(::stat(dirs[0].c_str(), &d), 0);
            EXPECT_EQ(f.st_mode & 07777, 0600u) << r.what;
            EXPECT_EQ(d.st_mode & 07777, 0700u) << r.what;
            EXPECT_EQ(f.st_uid, ::geteuid()) << r.what;
        }
        EXPECT_TRUE(folders().empty()) << r.what << ": the file outlived its holder";
    }
}

TEST_F(SecretArgs, AFileThatCannotBeMadeLeavesTheArgumentsAsTheyWere)
{
    std::filesystem::remove_all(root + "/tmp");
    strings args{"--connect", "42"};
    jox_utils::secret_args_file file;
    EXPECT_FALSE(file.move(args));
    EXPECT_EQ(args, (strings{"--connect", "42"}));
}

} // namespace
} // namespace ondurix_test
