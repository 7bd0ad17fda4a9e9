#include "consent/credentials/keychain_configuration.hpp"

#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <optional>

namespace velmora::consent {
namespace {

// A mark is a UUID as this code writes it; anything else under the key is not one it made.
std::optional<std::string> readMark(const defaults::UserDefaults& settings, bool& unreadable)
{
    const auto read = defaults::readEntry(settings, keychainConfigurationKey);
    unreadable = read.isUnreadable();
    if (const auto& text = read.value()) {
        if (const auto uuid = platform::parseUuid(*text); uuid && platform::lowercaseUuidString(*uuid) == *text)
            return *text;
        unreadable = true;
    }
    return std::nullopt;
}

std::string newMark() { return platform::lowercaseUuidString(platform::randomUuid()); }

}  // namespace

std::string keychainConfiguration(defaults::UserDefaults& settings)
{
    bool unreadable = false;
    if (auto saved = readMark(settings, unreadable))
        return std::move(*saved);
    auto mark = newMark();
    if (unreadable) {
        log::warning(log::Category::recovery, "keychain configuration unreadable; a mark for this run only");
        return mark;
    }
    if (auto written = defaults::DefaultsEntry(settings, keychainConfigurationKey).write(mark); !written)
        log::warning(log::Category::recovery, "keychain configuration not saved code={}", written.error().value());
    return mark;
}

std::string savedKeychainConfiguration(const defaults::UserDefaults& settings)
{
    bool unreadable = false;
    if (auto saved = readMark(settings, unreadable))
        return std::move(*saved);
    return newMark();
}

}  // namespace velmora::consent
