/*
 * Tests the file reads and writes. temp_path_for names a temporary file beside a target, and each
 * of the three writes fills such a file and renames it over the target; the three differ in the
 * mode they give the result. Failure tests check that a failed write leaves the old file whole and
 * nothing beside it. Some need root to mount a tmpfs or bind mount and skip without it, and one
 * refuses chmod on a single thread with a seccomp filter. Umask and TempDir limit the process mask
 * and the scratch folder to one test.
 */
#include "files.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

#include "scratch_mount.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;

// Keeps permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process's file-creation mask for one test.
class Umask {
public:
    // umask returns the old mask, which the destructor puts back.
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

// A last extension after the first character is replaced. A name with no dot, or only a leading
// one, gets the extension appended, and a trailing dot is replaced as an empty extension.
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
    // With mask 022 an ordinary create would give 0644, so 0600 shows the mode is set on purpose.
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
        // The temporary file is gone after the rename.
        EXPECT_FALSE(fs::exists(dir / c.temp)) << c.name;
    }
}

TEST(FilesPrivateAtomic, ReplacesWholeAndReusesLeftoverTemp) {
    test::TempDir tmp;
    const auto target = tmp.path() / "state.json";
    test::write_file(target, "old old old old");
    // A leftover temporary file does not block the write.
    test::write_file(tmp.path() / "state.tmp", "half a docu");  // left by a stopped process
    ASSERT_TRUE(write_private_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "state.tmp"));
}

TEST(FilesKeepMode, KeepsModeUnderRestrictiveUmask) {
    // Mask 077 would strip group and other bits on create, so each mode surviving shows it is put
    // back.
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
    // Mask 0 makes sure the dropped bits come from the write itself.
    Umask mask(0);
    test::TempDir tmp;
    // Pairs of mode before and after: group and other bits go, owner bits stay, read-only
    // included.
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

// The link is replaced, not followed: its target keeps its content, and the new file takes the
// target's mode.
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

// The new content goes to a new inode, so a hard link still sees the previous content.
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

// A dangling link has no mode to keep, so the private 0600 is used and nothing appears at the
// link's destination.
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
        // The directory under the temporary name makes creating the temporary file fail.
        fs::create_directory(tmp.path() / c.temp);
        const auto r =
            c.keep_mode ? write_file_keep_mode(target, "new") : write_private_atomic(target, "new");
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(test::read_file(target), "old content that must survive");
    }
}

// --- a write that fails leaves nothing beside its target ----------------------------------------

// The three writes, each on a target that already exists.
struct Writer {
    // Label for SCOPED_TRACE.
    const char* name;
    const char* target;
    IoStatus (*write)(const fs::path&, std::string_view);
};
const Writer WRITERS[] = {
    {"private atomic write", "state.json", write_private_atomic},
    {"mode-keeping write", ".bashrc", write_file_keep_mode},
    {"secret mode-keeping write", ".env", write_secret_keep_mode},
};

const std::string OLD_CONTENT = "# the user's own lines\nexport EDITOR=vi\n";

// Sorted so the comparison does not depend on directory order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The write failed with `want`, the old file is whole and nothing else stands in its folder.
void expect_only_old_file(const fs::path& target, const IoStatus& r, std::errc want) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, want) << r.error().text();
    EXPECT_EQ(test::read_file(target), OLD_CONTENT);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{target.filename().string()});
}

// A failed mount skips the test; static_assert(true) lets the macro take a semicolon at the call
// site.
#define VC_MOUNT_OR_SKIP(var, expr)                                                   \
    auto var = (expr);                                                                \
    if (!var)                                                                         \
        GTEST_SKIP() << "needs to mount file systems (run as root): " << var.error(); \
    static_assert(true)

TEST(FilesFailedWrite, FullDiskRemovesThePartialCopy) {
    // Far more than the tmpfs holds, so the temporary file fills it and a write then fails.
    const std::string big(256 * 1024, 'x');
    for (const auto& w : WRITERS) {
        SCOPED_TRACE(w.name);
        test::TempDir tmp;
        const auto disk = tmp.path() / "disk";
        fs::create_directory(disk);
        // A 64 KiB tmpfs against a 256 KiB write.
        VC_MOUNT_OR_SKIP(mounted, test::ScratchMount::tmpfs(disk, 64 * 1024));
        const auto target = disk / w.target;
        test::write_file(target, OLD_CONTENT);
        // The full disk gives ENOSPC, and the partial temporary file must be removed.
        expect_only_old_file(target, w.write(target, big), std::errc::no_space_on_device);
        // Once there is room again the same write goes through.
        ASSERT_TRUE(w.write(target, "fits"));
        EXPECT_EQ(test::read_file(target), "fits");
    }
}

// The rename is refused after the temporary file is complete: the target is a directory, or a
// file mounted over the target (as a container mounts a read-only .bashrc).
TEST(FilesFailedWrite, RefusedRenameRemovesTheTemporaryFile) {
    for (const auto& w : WRITERS) {
        SCOPED_TRACE(w.name);
        {
            test::TempDir tmp;
            const auto target = tmp.path() / w.target;
            // A directory at the target name makes the rename fail with EISDIR after the temporary
            // file is complete.
            fs::create_directory(target);
            const auto r = w.write(target, "new");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, std::errc::is_a_directory) << r.error().text();
            EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{w.target});
        }
        test::TempDir tmp;
        const auto home = tmp.path() / "home";
        fs::create_directory(home);
        const auto outside = tmp.path() / "outside";
        test::write_file(outside, OLD_CONTENT);
        const auto target = home / w.target;
        test::write_file(target, "");
        // Renaming over a mount point fails with EBUSY.
        VC_MOUNT_OR_SKIP(mounted, test::ScratchMount::bind(outside, target, true));
        expect_only_old_file(target, w.write(target, "new"), std::errc::device_or_resource_busy);
    }
}

TEST(FilesFailedWrite, ReadOnlyFolderLeavesOnlyTheOldFile) {
    for (const auto& w : WRITERS) {
        SCOPED_TRACE(w.name);
        test::TempDir tmp;
        const auto disk = tmp.path() / "disk";
        fs::create_directory(disk);
        VC_MOUNT_OR_SKIP(mounted, test::ScratchMount::tmpfs(disk, 64 * 1024));
        const auto target = disk / w.target;
        test::write_file(target, OLD_CONTENT);
        // After the remount the write fails with EROFS and nothing new can appear.
        ASSERT_TRUE(mounted->remount_read_only());
        expect_only_old_file(target, w.write(target, "new"), std::errc::read_only_file_system);
    }
}

// Runs `fn` on a thread of its own on which every chmod fails with EPERM, as on a file system
// that keeps no permission bits; the filter ends with that thread. False when no filter could
// be installed.
template <class F>
bool with_chmod_refused(F fn) {
#if defined(__x86_64__)
    // Tells the caller whether fn ran.
    bool installed = false;
    std::thread t([&] {
        // Calls from another architecture pass. chmod and fchmodat return EPERM, and every other
        // call passes.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
        // No-new-privs is needed to install a filter unprivileged, and flags 0 limit the filter to
        // this thread.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            return;
        installed = true;
        fn();
    });
    // After join, installed and anything fn wrote are visible to the caller.
    t.join();
    return installed;
#else
    (void)fn;
    return false;
#endif
}

TEST(FilesFailedWrite, RefusedChmodRemovesTheTemporaryFile) {
    for (const auto& w : WRITERS) {
        if (w.write == write_private_atomic)
            continue;  // it sets no permission bits
        SCOPED_TRACE(w.name);
        test::TempDir tmp;
        const auto target = tmp.path() / w.target;
        test::write_file(target, OLD_CONTENT);
        IoStatus r;
        // Without a filter the test is skipped.
        if (!with_chmod_refused([&] { r = w.write(target, "new"); }))
            GTEST_SKIP() << "no seccomp filter on this machine";
        // The refused chmod fails the write with EPERM, and the temporary file must be gone.
        expect_only_old_file(target, r, std::errc::operation_not_permitted);
    }
}

TEST(FilesPrivateAtomic, ParentThatIsAFileFails) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "blocker", "");
    const auto r = write_private_atomic(tmp.path() / "blocker" / "state.json", "x");
    ASSERT_FALSE(r);
    // A parent that is a file gives an OS error, not invalid data.
    EXPECT_FALSE(r.error().is_invalid_data());
}

TEST(FilesRead, BytesAndText) {
    test::TempDir tmp;
    const auto good = tmp.path() / "good";
    const auto bad = tmp.path() / "bad";
    // The content holds a NUL byte, so its length is given explicitly.
    test::write_file(good, std::string("caf\xC3\xA9\0!", 7));
    test::write_file(bad, "caf\xE9");
    EXPECT_EQ(read_file_bytes(good).value(), std::string("caf\xC3\xA9\0!", 7));
    // A text read accepts valid UTF-8 with a NUL in it, while a lone high byte is invalid data; a
    // byte read accepts both.
    EXPECT_EQ(read_file_text(good).value(), std::string("caf\xC3\xA9\0!", 7));
    EXPECT_EQ(read_file_bytes(bad).value(), "caf\xE9");
    const auto text = read_file_text(bad);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is_invalid_data());
    const auto missing = read_file_text(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    // A directory cannot be read as bytes.
    EXPECT_FALSE(read_file_bytes(tmp.path()));  // a directory
}

}  // namespace
}  // namespace vc
