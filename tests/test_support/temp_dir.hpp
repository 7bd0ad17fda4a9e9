#pragma once
// Small helpers shared by tests: a temporary folder removed at the end of the test, and a scoped
// environment variable.

#include "platform/files/files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora {

// A new folder in $TMPDIR (files::makeTemporaryFolder); a test that cannot have one fails at once.
// It is named after the test that makes it, "velmora-test-<the test name's first 10 characters>-
// <a hash of Suite.Test>-XXXXXX" as test_folder.sh names it (scripts/test.sh reads it back), so that
// what a test killed before its end leaves says whose it is. The name stays short: tests make
// sockets in the folder, whose paths have room for 107 bytes (99 for D-Bus).
class TempDir {
public:
    TempDir() : folder_(make()) { }

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    static std::string prefix()
    {
        const auto* unit = ::testing::UnitTest::GetInstance();
        std::string name;
        std::string start;
        if (const auto* test = unit->current_test_info()) {
            name = std::string(test->test_suite_name()) + "." + test->name();
            start = std::string(test->name()).substr(0, 10);
        } else if (const auto* suite = unit->current_test_suite()) {
            name = suite->name();  // the suite's own set-up
            start = name.substr(0, 10);
        } else {
            return "velmora-test";
        }
        std::uint32_t hash = 2166136261u;
        for (const unsigned char c : name) {
            hash ^= c;
            hash *= 16777619u;
        }
        for (char& c : start)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
                c = '_';
        char digits[7];
        std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(hash & 0xFFFFFFu));
        return "velmora-test-" + start + "-" + digits;
    }

    static files::TemporaryFolder make()
    {
        auto made = files::TemporaryFolder::make(prefix());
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
