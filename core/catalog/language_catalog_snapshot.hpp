// What the language catalog answers: the selectable source languages, their targets, and the
// state of the on-device assets each choice needs.
#pragma once

#include "core/language/language_tag.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velmora::core {

enum class LanguageRole { source, target };

enum class LanguageSourceCapability { speechTranscription, screenRecognition };

// installed, downloadable, downloading (with its progress from 0 to 1), failed, unsupported.
struct LanguageAssetState {
    struct Installed {
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    struct Downloadable {
        friend bool operator==(const Downloadable&, const Downloadable&) = default;
    };
    struct Downloading {
        double progress = 0;
        friend bool operator==(const Downloading&, const Downloading&) = default;
    };
    struct Failed {
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Unsupported {
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };

    std::variant<Installed, Downloadable, Downloading, Failed, Unsupported> value;

    static LanguageAssetState installed() { return {Installed{}}; }
    static LanguageAssetState downloadable() { return {Downloadable{}}; }
    static LanguageAssetState downloading(double progress) { return {Downloading{progress}}; }
    static LanguageAssetState failed() { return {Failed{}}; }
    static LanguageAssetState unsupported() { return {Unsupported{}}; }

    bool isInstalled() const { return std::holds_alternative<Installed>(value); }

    friend bool operator==(const LanguageAssetState&, const LanguageAssetState&) = default;
};

struct SupportedLanguageEntry {
    LanguageTag tag;
    std::string displayName;
    std::set<LanguageRole> roles;
    // Absent for languages offered only through a custom model.
    std::optional<LanguageAssetState> assetState;
    bool viaCustomModelOnly = false;
    std::set<LanguageSourceCapability> sourceCapabilities;

    friend bool operator==(const SupportedLanguageEntry&, const SupportedLanguageEntry&) = default;
};

struct LanguageCatalogSnapshot {
    std::int64_t generation = 0;
    std::vector<SupportedLanguageEntry> sourceEntries;
    // The deadline passed before the build finished: this is the previous catalog (or an empty one).
    bool isStale = false;
    // Keyed by the language identity key of each source entry's tag.
    std::map<std::string, std::vector<SupportedLanguageEntry>> targetsBySourceKey;

    static const LanguageCatalogSnapshot& empty();

    friend bool operator==(const LanguageCatalogSnapshot&, const LanguageCatalogSnapshot&) = default;
};

} // namespace velmora::core
