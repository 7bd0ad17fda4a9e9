#pragma once
// Whether a Debian package is installed: what tells a known-but-missing translation pair
// ("downloadable") from a pair the system has no package for.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace velmora::platform::translation {

class PackageStates {
public:
    virtual ~PackageStates() = default;
    virtual bool isInstalled(std::string_view package) const = 0;
};

// Reads dpkg's status database; re-reads it only when the file changed since the last query.
class DpkgPackageStates final : public PackageStates {
public:
    static constexpr std::string_view defaultStatusFile = "/var/lib/dpkg/status";

    explicit DpkgPackageStates(std::filesystem::path statusFile = std::filesystem::path(defaultStatusFile));
    bool isInstalled(std::string_view package) const override;

private:
    std::filesystem::path statusFile_;
    mutable std::mutex mutex_;
    mutable std::filesystem::file_time_type readTime_{};
    mutable std::uintmax_t readSize_ = static_cast<std::uintmax_t>(-1);
    mutable std::set<std::string, std::less<>> installed_;
};

// The names of the packages whose status is "installed" in a dpkg status text.
std::set<std::string, std::less<>> installedPackages(std::string_view statusText);

}  // namespace velmora::platform::translation
