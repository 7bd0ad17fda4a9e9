#pragma once
// Small helpers shared by tests: a temporary folder removed at the end of the test, and a scoped
// environment variable.

#include "platform/files/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora {

// A new folder in $TMPDIR (files::makeTemporaryFolder); a test that cannot have one fails at once.
class TempDir {
public:
    TempDir() : folder_(make()) { }

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    static files::TemporaryFolder make()
    {
        auto made = files::TemporaryFolder::make("velmora-test");
        if (!made)
            throw std::system_error(made.error(), "no temporary folder");
        return std::move(*made);
    }

    files::TemporaryFolder folder_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace velmora
