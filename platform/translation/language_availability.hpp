#pragma once
// Which translation directions this computer can run: installed (an Apertium mode is present),
// supported (a known Debian package would install it) or unsupported.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/translation/package_states.hpp"

namespace velmora::platform::translation {

enum class LanguageAvailabilityStatus { installed, supported, unsupported };

std::string_view toString(LanguageAvailabilityStatus status);
std::optional<LanguageAvailabilityStatus> languageAvailabilityStatusFromString(std::string_view text);

// An installed direction: the mode's name and the file that defines it.
struct InstalledMode {
    std::string name;
    std::filesystem::path file;
    friend bool operator==(const InstalledMode&, const InstalledMode&) = default;
};

class LanguageAvailability {
public:
    static constexpr std::string_view defaultDataDirectory = "/usr/share/apertium";

    struct Options {
        // Apertium's data directory; its modes/ folder lists the installed directions.
        std::filesystem::path dataDirectory = std::filesystem::path(defaultDataDirectory);
        // Null means dpkg's status database.
        std::shared_ptr<const PackageStates> packages;
    };

    LanguageAvailability();
    explicit LanguageAvailability(Options options);

    LanguageAvailabilityStatus status(std::string_view sourceTag, std::string_view targetTag) const;

    // The installed mode of the direction; only names from the language table are looked up.
    std::optional<InstalledMode> installedMode(std::string_view sourceTag, std::string_view targetTag) const;

    // The Debian package that installs the direction, when one is known.
    std::optional<std::string> pairPackage(std::string_view sourceTag, std::string_view targetTag) const;

    // Every language of a known package or an installed mode, as BCP 47 tags in ascending order.
    std::vector<std::string> supportedLanguages() const;

    const std::filesystem::path& dataDirectory() const { return options_.dataDirectory; }

private:
    Options options_;
};

}  // namespace velmora::platform::translation
