#pragma once
// An argument list and an environment laid out as execve takes them, made before fork so the
// child only reads them.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vc::test {

class ExecArgs {
public:
    ExecArgs(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
        : argv_(std::move(argv)) {
        for (const auto& [k, v] : env)
            env_.push_back(k + "=" + v);
        for (auto& a : argv_)
            argv_ptrs_.push_back(a.data());
        argv_ptrs_.push_back(nullptr);
        for (auto& e : env_)
            env_ptrs_.push_back(e.data());
        env_ptrs_.push_back(nullptr);
    }
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    const char* program() const { return argv_ptrs_[0]; }
    char* const* argv() const { return argv_ptrs_.data(); }
    char* const* envp() const { return env_ptrs_.data(); }

private:
    std::vector<std::string> argv_;
    std::vector<std::string> env_;
    std::vector<char*> argv_ptrs_;
    std::vector<char*> env_ptrs_;
};

}  // namespace vc::test
