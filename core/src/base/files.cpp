/*
 * Writes files by filling a temporary file beside the target and renaming it over the target, and
 * reads whole files. write_private_atomic creates the parent directories, writes the temporary
 * with mode 0600 and a full flush, then renames it. The keep-mode writers copy selected permission
 * bits of the existing target onto the temporary before the rename, and fall back to
 * write_private_atomic when the target cannot be stat'ed. Every failure after the temporary is
 * opened removes it, and system calls interrupted by EINTR are retried.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fd.hpp"
#include "text.hpp"

namespace vc {
namespace {

IoError last_error() {
    return IoError::from_errno(errno);
}

IoResult<Fd> open_for_write(const std::filesystem::path& path, mode_t mode) {
    while (true) {
        // O_TRUNC reuses a temporary left by an earlier run, and `mode` applies only when the file
        // is created.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd >= 0)
            return IoResult<Fd>(std::in_place, fd);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

IoStatus write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        // A zero-byte write on a non-empty buffer would loop forever, so it counts as an I/O
        // error.
        if (n == 0) {
            return std::unexpected(IoError{std::make_error_code(std::errc::io_error),
                                           std::string("failed to write whole buffer")});
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Pushes the file's data all the way to the storage device.
IoStatus full_flush(int fd) {
    while (true) {
#ifdef F_FULLFSYNC
        // F_FULLFSYNC, where defined, asks the device to flush its own cache as well; plain fsync
        // is used elsewhere.
        const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
        const int rc = ::fsync(fd);
#endif
        if (rc == 0)
            return {};
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

// A step after the temporary file was opened failed: the file goes, so that a failed write
// (a full disk, a refused chmod or rename) leaves no partial copy beside its target. Only a
// process that stops mid-write leaves one, which the next write truncates.
IoStatus discard_on_error(const std::filesystem::path& tmp, IoStatus r) {
    if (!r)
        ::unlink(tmp.c_str());
    return r;
}

// Error returns close `fd` through its destructor; the explicit close on success reports a close
// error that would otherwise be lost.
IoStatus fill_and_close(Fd fd, std::string_view bytes, bool flush) {
    if (auto r = write_all(fd.get(), bytes); !r)
        return r;
    if (flush) {
        if (auto r = full_flush(fd.get()); !r)
            return r;
    }
    return fd.close();
}

// Creates or truncates `tmp` (new files get `mode` before the umask) and writes all bytes;
// `flush` pushes them to the device before closing.
IoStatus write_temp_file(const std::filesystem::path& tmp, mode_t mode, std::string_view bytes,
                         bool flush) {
    auto fd = open_for_write(tmp, mode);
    if (!fd)
        return std::unexpected(fd.error());
    return discard_on_error(tmp, fill_and_close(std::move(*fd), bytes, flush));
}

IoStatus rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(last_error());
    return {};
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view ext) {
    std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    // "config.json" becomes "config.tmp", while ".env" (dot at 0) and "Makefile" become ".env.tmp"
    // and "Makefile.tmp".
    if (dot == std::string::npos || dot == 0) {
        name += '.';
    } else {
        name.resize(dot + 1);
    }
    name += ext;
    return path.parent_path() / name;
}

IoStatus create_parent_dirs(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // A bare file name has an empty parent, so there is nothing to create.
    if (parent.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        return std::unexpected(IoError::from_code(ec));
    return {};
}

IoStatus write_private_atomic(const std::filesystem::path& path, std::string_view bytes) {
    if (auto r = create_parent_dirs(path); !r)
        return r;
    const auto tmp = temp_path_for(path, "tmp");
    if (auto r = write_temp_file(tmp, 0600, bytes, true); !r)
        return r;
    // The temporary sits in the target's directory, so rename replaces the target in one step on
    // the same file system.
    return discard_on_error(tmp, rename_over(tmp, path));
}

namespace {

IoStatus write_keeping_mode(const std::filesystem::path& path, std::string_view bytes,
                            mode_t kept_bits, mode_t temp_mode) {
    struct stat st;
    // A failed stat, whether the target is missing or for any other reason, means a private 0600
    // write with a full flush.
    if (::stat(path.c_str(), &st) != 0)
        return write_private_atomic(path, bytes);
    // 07777 keeps the permission bits plus setuid, setgid and sticky; 07700 drops group and other
    // bits, so 0644 becomes 0600.
    const mode_t mode = st.st_mode & kept_bits;

    const auto tmp = temp_path_for(path, "velmora-connect-tmp");
    // Unlike the private path, this write is not flushed to the device before the rename.
    if (auto r = write_temp_file(tmp, temp_mode, bytes, false); !r)
        return r;
    // The chmod is needed because open's mode is masked by the umask and applies only when the
    // file is created; a reused temporary would otherwise keep its old mode.
    while (::chmod(tmp.c_str(), mode) != 0) {
        if (errno != EINTR)
            return discard_on_error(tmp, std::unexpected(last_error()));
    }
    return discard_on_error(tmp, rename_over(tmp, path));
}

}  // namespace

IoStatus write_file_keep_mode(const std::filesystem::path& path, std::string_view bytes) {
    return write_keeping_mode(path, bytes, 07777, 0666);
}

IoStatus write_secret_keep_mode(const std::filesystem::path& path, std::string_view bytes) {
    return write_keeping_mode(path, bytes, 07700, 0600);
}

IoResult<std::string> read_file_bytes(const std::filesystem::path& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return std::unexpected(last_error());
    Fd fd(raw);
    std::string out;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        // A zero-byte read is end of file, so an empty file yields an empty string.
        if (n == 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

IoResult<std::string> read_file_text(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes)
        return bytes;
    // UTF-8 validity is checked only after the whole file has been read.
    if (!is_valid_utf8(*bytes)) {
        return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
    }
    return bytes;
}

}  // namespace vc
