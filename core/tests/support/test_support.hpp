#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vc::test {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Polls `done` every 5 ms on the calling thread until it holds or `within` has passed; whether
// it held. The bound is against a hang only: a loaded machine under a sanitizer takes seconds.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(60));

}  // namespace vc::test
