#pragma once
// A private Apertium data folder whose modes are small shell-free stand-ins (sed, head), so a test
// can make a pipeline that echoes, never answers or dies, under a mode name the language table knows.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/translation/language_availability.hpp"
#include "platform/translation/package_states.hpp"
#include "test_support/temp_dir.hpp"

namespace velmora::platform::translation::testing {

class FakePackageStates final : public PackageStates {
public:
    explicit FakePackageStates(std::set<std::string, std::less<>> installed) : installed_(std::move(installed)) { }
    bool isInstalled(std::string_view package) const override { return installed_.contains(package); }

private:
    std::set<std::string, std::less<>> installed_;
};

class ApertiumDataFixture {
public:
    ApertiumDataFixture();

    // Writes modes/<name>.mode holding `pipeline`.
    void addMode(std::string_view name, std::string_view pipeline);
    LanguageAvailability availability(std::set<std::string, std::less<>> installedPackages = {}) const;
    const std::filesystem::path& directory() const { return directory_; }

private:
    TempDir folder_;
    const std::filesystem::path& directory_ = folder_.path();
};

// A FIFO in a folder that a stand-in pipeline copies what it receives into (`sed -u -n -e 'w FIFO'`
// reads everything, answers nothing, and writes each record it read there), so a test can wait
// for a request to reach the pipeline instead of sleeping.
class ArrivalSignal {
public:
    explicit ArrivalSignal(const std::filesystem::path& folder);
    ~ArrivalSignal();
    ArrivalSignal(const ArrivalSignal&) = delete;
    ArrivalSignal& operator=(const ArrivalSignal&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Blocks until the pipeline has received the first bytes (false after 20 s without any).
    bool waitForInput();
    // Whether the pipeline has received anything yet, without waiting.
    bool hasInput();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Child processes of this process, zombies included: a pipeline that was killed but not reaped
// still shows here.
std::vector<pid_t> childProcessIds();
int childProcessCount();

}  // namespace velmora::platform::translation::testing
