#pragma once
// Display names of desktop applications from their desktop entries ("<id>.desktop" under
// "applications" in the XDG data folders), in the user's language where the entry has it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::capture {

// The keys to try for a locale such as "zh_TW.UTF-8@mod", most specific first:
// "zh_TW@mod", "zh_TW", "zh@mod", "zh". Empty for "C" and "POSIX".
std::vector<std::string> desktopLocaleVariants(std::string_view locale);

// The Name of a desktop entry's main group: the first locale variant present, else the plain one.
std::optional<std::string> desktopEntryName(std::string_view entryText, std::span<const std::string> localeVariants);

// An application identifier that can name a desktop entry file: letters, digits, '.', '_' and '-',
// not starting with a dot. Anything else (a path, a separator) is never looked up.
bool isDesktopEntryId(std::string_view applicationId);

// Kept from one catalog refresh to the next: an entry is read again only when the file that
// answers for its application is another one or was written since. Thread-safe.
class DesktopEntryNames {
public:
    DesktopEntryNames(std::vector<std::filesystem::path> dataFolders, std::vector<std::string> localeVariants);
    // $XDG_DATA_HOME (default ~/.local/share), then $XDG_DATA_DIRS (default /usr/local/share:/usr/share);
    // the locale from LC_ALL, LC_MESSAGES or LANG.
    static std::shared_ptr<DesktopEntryNames> fromEnvironment();

    // The first entry found in folder order.
    std::optional<std::string> displayName(const std::string& applicationId);

private:
    struct Known {
        std::filesystem::path file;
        std::filesystem::file_time_type written;
        std::optional<std::string> name;
    };

    const std::vector<std::filesystem::path> dataFolders_;
    const std::vector<std::string> localeVariants_;
    std::mutex mutex_;
    std::map<std::string, Known> known_;
};

}  // namespace velmora::capture
