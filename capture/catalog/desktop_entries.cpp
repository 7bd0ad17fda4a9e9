#include "capture/catalog/desktop_entries.hpp"

#include "platform/files/files.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cstdlib>

namespace velmora::capture {

namespace {

// Desktop entries are a few kilobytes; one past this is no entry.
constexpr std::size_t entryLimit = 1024 * 1024;

std::string_view trim(std::string_view text)
{
    return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(" \t\r"));
}

// Undoes the entry format's escapes (\s \n \t \r \\).
std::string unescape(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += value[i]; break;
        }
    }
    return out;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::vector<std::string> desktopLocaleVariants(std::string_view locale)
{
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C."))
        return {};
    std::string_view modifier;
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at);
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos)
        locale = locale.substr(0, dot);
    std::string_view language = locale.substr(0, locale.find('_'));
    std::vector<std::string> variants;
    auto add = [&](std::string_view base, std::string_view suffix) {
        std::string key = std::string(base) + std::string(suffix);
        if (!base.empty() && std::find(variants.begin(), variants.end(), key) == variants.end())
            variants.push_back(key);
    };
    if (!modifier.empty())
        add(locale, modifier);
    add(locale, "");
    if (!modifier.empty())
        add(language, modifier);
    add(language, "");
    return variants;
}

std::optional<std::string> desktopEntryName(std::string_view entryText, std::span<const std::string> localeVariants)
{
    bool inMainGroup = false;
    std::optional<std::string> plain;
    std::optional<std::string> best;
    std::size_t bestRank = localeVariants.size();
    std::size_t position = 0;
    while (position <= entryText.size()) {
        auto end = entryText.find('\n', position);
        if (end == std::string_view::npos)
            end = entryText.size();
        auto line = trim(entryText.substr(position, end - position));
        position = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (inMainGroup)
                break;  // the main group has ended
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto key = trim(line.substr(0, equals));
        auto value = unescape(trim(line.substr(equals + 1)));
        if (value.empty())
            continue;
        if (key == "Name") {
            if (!plain)
                plain = value;
        } else if (key.starts_with("Name[") && key.ends_with("]")) {
            auto locale = key.substr(5, key.size() - 6);
            for (std::size_t rank = 0; rank < bestRank; ++rank) {
                if (localeVariants[rank] == locale) {
                    best = value;
                    bestRank = rank;
                    break;
                }
            }
        }
    }
    return best ? best : plain;
}

bool isDesktopEntryId(std::string_view applicationId)
{
    if (applicationId.empty() || applicationId.front() == '.' || applicationId.size() > 255)
        return false;
    for (char c : applicationId) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

DesktopEntryNames::DesktopEntryNames(std::vector<std::filesystem::path> dataFolders,
                                     std::vector<std::string> localeVariants)
    : dataFolders_(std::move(dataFolders)), localeVariants_(std::move(localeVariants))
{
}

std::shared_ptr<DesktopEntryNames> DesktopEntryNames::fromEnvironment()
{
    std::vector<std::filesystem::path> folders;
    auto dataHome = environment("XDG_DATA_HOME");
    if (!dataHome.empty() && std::filesystem::path(dataHome).is_absolute()) {
        folders.emplace_back(dataHome);
    } else if (auto home = environment("HOME"); !home.empty()) {
        folders.push_back(std::filesystem::path(home) / ".local/share");
    }
    auto dataDirs = environment("XDG_DATA_DIRS");
    if (dataDirs.empty())
        dataDirs = "/usr/local/share:/usr/share";
    std::size_t position = 0;
    while (position <= dataDirs.size()) {
        auto end = dataDirs.find(':', position);
        if (end == std::string::npos)
            end = dataDirs.size();
        std::filesystem::path folder = dataDirs.substr(position, end - position);
        if (folder.is_absolute())
            folders.push_back(folder);
        position = end + 1;
    }
    std::string locale = environment("LC_ALL");
    if (locale.empty())
        locale = environment("LC_MESSAGES");
    if (locale.empty())
        locale = environment("LANG");
    return std::make_shared<DesktopEntryNames>(std::move(folders), desktopLocaleVariants(locale));
}

std::optional<std::string> DesktopEntryNames::displayName(const std::string& applicationId)
{
    if (!isDesktopEntryId(applicationId))
        return std::nullopt;
    const std::string file = applicationId.ends_with(".desktop") ? applicationId : applicationId + ".desktop";
    std::lock_guard lock(mutex_);
    for (const auto& folder : dataFolders_) {
        const auto path = folder / "applications" / file;
        std::error_code error;
        const auto written = std::filesystem::last_write_time(path, error);
        if (error)
            continue;
        // A look at the file's time costs far less than reading and parsing it again.
        if (auto known = known_.find(applicationId);
            known != known_.end() && known->second.file == path && known->second.written == written)
            return known->second.name;
        // Whatever stands at the name (a folder, a FIFO, a file gone or unreadable) is no entry,
        // and never fails the listing that asked.
        const auto text = files::readFile(path, entryLimit);
        if (!text)
            continue;
        auto name = desktopEntryName(*text, localeVariants_);
        known_.insert_or_assign(applicationId, Known{path, written, name});
        return name;
    }
    known_.erase(applicationId);
    return std::nullopt;
}

}  // namespace velmora::capture
