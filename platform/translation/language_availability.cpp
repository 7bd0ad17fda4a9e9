#include "platform/translation/language_availability.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/translation/language_table.hpp"

namespace velmora::platform::translation {
namespace {

std::filesystem::path modesDirectory(const std::filesystem::path& dataDirectory) { return dataDirectory / "modes"; }

}  // namespace

std::string_view toString(LanguageAvailabilityStatus status)
{
    switch (status) {
    case LanguageAvailabilityStatus::installed: return "installed";
    case LanguageAvailabilityStatus::supported: return "supported";
    case LanguageAvailabilityStatus::unsupported: return "unsupported";
    }
    return "unsupported";
}

std::optional<LanguageAvailabilityStatus> languageAvailabilityStatusFromString(std::string_view text)
{
    for (auto status : {LanguageAvailabilityStatus::installed, LanguageAvailabilityStatus::supported,
                        LanguageAvailabilityStatus::unsupported}) {
        if (toString(status) == text)
            return status;
    }
    return std::nullopt;
}

LanguageAvailability::LanguageAvailability() : LanguageAvailability(Options{}) { }

LanguageAvailability::LanguageAvailability(Options options) : options_(std::move(options))
{
    if (!options_.packages)
        options_.packages = std::make_shared<DpkgPackageStates>();
}

std::optional<InstalledMode> LanguageAvailability::installedMode(std::string_view sourceTag,
                                                                 std::string_view targetTag) const
{
    const auto* source = apertiumLanguage(sourceTag);
    const auto* target = apertiumLanguage(targetTag);
    if (source == nullptr || target == nullptr || source == target)
        return std::nullopt;
    for (auto& name : modeNameCandidates(*source, *target)) {
        auto file = modesDirectory(options_.dataDirectory) / (name + ".mode");
        std::error_code error;
        if (std::filesystem::is_regular_file(file, error))
            return InstalledMode{std::move(name), std::move(file)};
    }
    return std::nullopt;
}

std::optional<std::string> LanguageAvailability::pairPackage(std::string_view sourceTag,
                                                             std::string_view targetTag) const
{
    const auto* source = apertiumLanguage(sourceTag);
    const auto* target = apertiumLanguage(targetTag);
    if (source == nullptr || target == nullptr)
        return std::nullopt;
    if (auto package = translation::pairPackage(*source, *target))
        return std::string(*package);
    return std::nullopt;
}

LanguageAvailabilityStatus LanguageAvailability::status(std::string_view sourceTag, std::string_view targetTag) const
{
    if (installedMode(sourceTag, targetTag))
        return LanguageAvailabilityStatus::installed;
    // An installed package without the direction's mode does not translate that way: unsupported.
    if (auto package = pairPackage(sourceTag, targetTag); package && !options_.packages->isInstalled(*package)) {
        return LanguageAvailabilityStatus::supported;
    }
    return LanguageAvailabilityStatus::unsupported;
}

std::vector<std::string> LanguageAvailability::supportedLanguages() const
{
    std::set<std::string> tags;
    for (const auto& entry : knownPairPackages()) {
        tags.emplace(entry.source);
        tags.emplace(entry.target);
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(modesDirectory(options_.dataDirectory), error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".mode")
            continue;
        const auto name = it->path().stem().string();
        const auto dash = name.find('-');
        if (dash == std::string::npos)
            continue;
        const auto* source = apertiumLanguageForCode(std::string_view(name).substr(0, dash));
        const auto* target = apertiumLanguageForCode(std::string_view(name).substr(dash + 1));
        if (source == nullptr || target == nullptr || source == target)
            continue;
        tags.emplace(source->tag);
        tags.emplace(target->tag);
    }
    return {tags.begin(), tags.end()};
}

}  // namespace velmora::platform::translation
