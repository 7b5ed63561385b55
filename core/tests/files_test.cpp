#include "files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process's file-creation mask for one test.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(FilesTempPath, ReplacesTheExtension) {
    struct Case {
        const char* target;
        const char* ext;
        const char* want;
    };
    const Case cases[] = {
        {"/d/state.json", "tmp", "/d/state.tmp"},
        {"/d/api-key", "tmp", "/d/api-key.tmp"},
        {"/d/.zshrc", "tmp", "/d/.zshrc.tmp"},
        {"/d/env.sh", "tmp", "/d/env.tmp"},
        {"/d/a.b.c", "tmp", "/d/a.b.tmp"},
        {"/d/.bashrc", "velmora-connect-tmp", "/d/.bashrc.velmora-connect-tmp"},
        {"/d/env.sh", "velmora-connect-tmp", "/d/env.velmora-connect-tmp"},
        {"/d/env.fish", "velmora-connect-tmp", "/d/env.velmora-connect-tmp"},
        {"/d/config.yaml", "velmora-connect-tmp", "/d/config.velmora-connect-tmp"},
        {"/d/velmora-connect.fish", "velmora-connect-tmp",
         "/d/velmora-connect.velmora-connect-tmp"},
        {"state.json", "tmp", "state.tmp"},
        {"/d/.profile.local", "tmp", "/d/.profile.tmp"},  // the dot is not the first character
        {"/d/trailing.", "tmp", "/d/trailing.tmp"},
        {"/d.x/noext", "tmp", "/d.x/noext.tmp"},  // a dot in the directory does not count
    };
    for (const auto& c : cases)
        EXPECT_EQ(temp_path_for(c.target, c.ext), fs::path(c.want));
}

// A missing target goes through the private write, whichever write is asked for.
TEST(FilesWrites, MissingTargetGetsParentsAndMode0600) {
    Umask mask(022);
    test::TempDir tmp;
    struct Case {
        const char* name;
        const char* temp;
        IoStatus (*write)(const fs::path&, std::string_view);
    };
    const Case cases[] = {
        {"state.json", "state.tmp", write_private_atomic},
        {"env.sh", "env.tmp", write_file_keep_mode},
        {".env", ".tmp", write_secret_keep_mode},
    };
    for (const auto& c : cases) {
        const auto dir = tmp.path() / c.name / "a" / "b";
        ASSERT_TRUE(c.write(dir / c.name, "{\"x\": 1}")) << c.name;
        EXPECT_EQ(test::read_file(dir / c.name), "{\"x\": 1}") << c.name;
        EXPECT_EQ(mode_of(dir / c.name), 0600u) << c.name;
        EXPECT_FALSE(fs::exists(dir / c.temp)) << c.name;
    }
}

TEST(FilesPrivateAtomic, ReplacesWholeAndReusesLeftoverTemp) {
    test::TempDir tmp;
    const auto target = tmp.path() / "state.json";
    test::write_file(target, "old old old old");
    test::write_file(tmp.path() / "state.tmp", "half a docu");  // left by a stopped process
    ASSERT_TRUE(write_private_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "state.tmp"));
}

TEST(FilesKeepMode, KeepsModeUnderRestrictiveUmask) {
    Umask mask(077);
    test::TempDir tmp;
    for (mode_t m : {0644u, 0755u, 0600u, 0640u, 0444u}) {
        const auto target = tmp.path() / ".bashrc";
        test::write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), m), 0);
        ASSERT_TRUE(write_file_keep_mode(target, "new"));
        EXPECT_EQ(test::read_file(target), "new");
        EXPECT_EQ(mode_of(target), m);
        EXPECT_FALSE(fs::exists(tmp.path() / ".bashrc.velmora-connect-tmp"));
        fs::remove(target);
    }
}

// A file that gets a secret keeps only its owner's bits, whatever the umask.
TEST(FilesSecretKeepMode, DropsGroupAndOtherBits) {
    Umask mask(0);
    test::TempDir tmp;
    const std::pair<mode_t, mode_t> cases[] = {
        {0644u, 0600u}, {0755u, 0700u}, {0600u, 0600u}, {0666u, 0600u}, {0400u, 0400u}};
    for (const auto& [before, after] : cases) {
        const auto target = tmp.path() / "settings.json";
        test::write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), before), 0);
        ASSERT_TRUE(write_secret_keep_mode(target, "token"));
        EXPECT_EQ(test::read_file(target), "token");
        EXPECT_EQ(mode_of(target), after) << std::oct << before;
        EXPECT_FALSE(fs::exists(tmp.path() / "settings.velmora-connect-tmp"));
        fs::remove(target);
    }
}

TEST(FilesKeepMode, SymlinkIsReplacedByRegularFileWithTargetMode) {
    test::TempDir tmp;
    const auto real = tmp.path() / "real";
    const auto link = tmp.path() / "link.rc";
    test::write_file(real, "original");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, link);

    ASSERT_TRUE(write_file_keep_mode(link, "replaced"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(link));
    EXPECT_EQ(test::read_file(link), "replaced");
    EXPECT_EQ(mode_of(link), 0640u);
    EXPECT_EQ(test::read_file(real), "original");
}

TEST(FilesPrivateAtomic, SymlinkAndHardLinkKeepOldContent) {
    test::TempDir tmp;
    const auto target = tmp.path() / "state.json";
    const auto other = tmp.path() / "other";
    test::write_file(other, "pointed-to");
    fs::create_symlink(other, target);
    ASSERT_TRUE(write_private_atomic(target, "fresh"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::read_file(target), "fresh");
    EXPECT_EQ(test::read_file(other), "pointed-to");

    const auto hard = tmp.path() / "hard";
    fs::create_hard_link(target, hard);
    ASSERT_TRUE(write_private_atomic(target, "fresher"));
    EXPECT_EQ(test::read_file(hard), "fresh");
    EXPECT_EQ(test::read_file(target), "fresher");
}

TEST(FilesKeepMode, DanglingSymlinkFallsBackToPrivateWrite) {
    Umask mask(022);
    test::TempDir tmp;
    const auto link = tmp.path() / ".zshrc";
    fs::create_symlink(tmp.path() / "gone", link);
    ASSERT_TRUE(write_file_keep_mode(link, "z"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "z");
    EXPECT_EQ(mode_of(link), 0600u);
    EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
}

// A directory standing under the temporary name makes the write fail before the rename.
TEST(FilesWrites, FailedWriteLeavesOldFileWhole) {
    test::TempDir tmp;
    struct Case {
        const char* name;
        const char* temp;
        bool keep_mode;
    };
    const Case cases[] = {
        {"state.json", "state.tmp", false},
        {".bashrc", ".bashrc.velmora-connect-tmp", true},
    };
    for (const auto& c : cases) {
        const auto target = tmp.path() / c.name;
        test::write_file(target, "old content that must survive");
        fs::create_directory(tmp.path() / c.temp);
        const auto r =
            c.keep_mode ? write_file_keep_mode(target, "new") : write_private_atomic(target, "new");
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(test::read_file(target), "old content that must survive");
    }
}

TEST(FilesPrivateAtomic, ParentThatIsAFileFails) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "blocker", "");
    const auto r = write_private_atomic(tmp.path() / "blocker" / "state.json", "x");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_invalid_data());
}

TEST(FilesRead, BytesAndText) {
    test::TempDir tmp;
    const auto good = tmp.path() / "good";
    const auto bad = tmp.path() / "bad";
    test::write_file(good, std::string("caf\xC3\xA9\0!", 7));
    test::write_file(bad, "caf\xE9");
    EXPECT_EQ(read_file_bytes(good).value(), std::string("caf\xC3\xA9\0!", 7));
    EXPECT_EQ(read_file_text(good).value(), std::string("caf\xC3\xA9\0!", 7));
    EXPECT_EQ(read_file_bytes(bad).value(), "caf\xE9");
    const auto text = read_file_text(bad);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is_invalid_data());
    const auto missing = read_file_text(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_FALSE(read_file_bytes(tmp.path()));  // a directory
}

}  // namespace
}  // namespace vc
