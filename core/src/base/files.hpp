#pragma once
// The two ways this program writes a file, and whole-file reads. A write that fails removes its
// temporary file; only a process that stops mid-write leaves one, for the next write to reuse.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vc {

// Private atomic write: creates missing parent directories, writes "<stem>.tmp" with mode 0600,
// flushes it to the device and renames it over the target.
IoStatus write_private_atomic(const std::filesystem::path& path, std::string_view bytes);

// Mode-keeping write: replaces an existing file (a symbolic link is replaced by a regular file)
// through "<stem>.velmora-connect-tmp", keeping the permission bits of what the path pointed to.
// When the target's metadata cannot be read it does the private atomic write instead.
IoStatus write_file_keep_mode(const std::filesystem::path& path, std::string_view bytes);

// The mode-keeping write for a file that holds a secret: the owner's bits are kept, group and
// others lose theirs, and the temporary file is private from the start.
IoStatus write_secret_keep_mode(const std::filesystem::path& path, std::string_view bytes);

// Creates the path's parent directory with every missing ancestor (0777 before the umask).
IoStatus create_parent_dirs(const std::filesystem::path& path);

// The temporary names the two writes use, for a target path.
std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view ext);

// The whole file as bytes.
IoResult<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; content that is not valid UTF-8 is an invalid-data error.
IoResult<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace vc
