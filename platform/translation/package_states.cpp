#include "platform/translation/package_states.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora::platform::translation {
namespace {

std::string_view trimmed(std::string_view text)
{
    return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(" \t\r"));
}

// The last word of a "Status: want flag state" field.
bool statusSaysInstalled(std::string_view value)
{
    const auto words = trimmed(value);
    const auto space = words.find_last_of(" \t");
    const auto state = space == std::string_view::npos ? words : words.substr(space + 1);
    return state == "installed";
}

}  // namespace

std::set<std::string, std::less<>> installedPackages(std::string_view statusText)
{
    std::set<std::string, std::less<>> result;
    std::string_view package;
    bool installed = false;
    auto endStanza = [&] {
        if (!package.empty() && installed)
            result.emplace(package);
        package = {};
        installed = false;
    };
    std::size_t start = 0;
    while (start <= statusText.size()) {
        const auto end = statusText.find('\n', start);
        const auto line = statusText.substr(start, (end == std::string_view::npos ? statusText.size() : end) - start);
        if (trimmed(line).empty()) {
            endStanza();
        } else if (line.front() != ' ' && line.front() != '\t') {
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const auto field = line.substr(0, colon);
                const auto value = line.substr(colon + 1);
                if (field == "Package")
                    package = trimmed(value);
                if (field == "Status")
                    installed = statusSaysInstalled(value);
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    endStanza();
    return result;
}

DpkgPackageStates::DpkgPackageStates(std::filesystem::path statusFile) : statusFile_(std::move(statusFile)) { }

bool DpkgPackageStates::isInstalled(std::string_view package) const
{
    std::lock_guard lock(mutex_);
    std::error_code error;
    const auto time = std::filesystem::last_write_time(statusFile_, error);
    const auto size = error ? 0 : std::filesystem::file_size(statusFile_, error);
    if (error) {
        installed_.clear();
        readSize_ = static_cast<std::uintmax_t>(-1);
        return false;
    }
    if (time != readTime_ || size != readSize_) {
        std::ifstream in(statusFile_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        installed_ = installedPackages(text.str());
        readTime_ = time;
        readSize_ = size;
    }
    return installed_.contains(package);
}

}  // namespace velmora::platform::translation
