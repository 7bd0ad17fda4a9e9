// What the language catalog hands out: the selectable source languages, their targets, and the
// state of the on-device assets behind each choice. (The catalog itself is built with the
// caption core services; these are the values the direction checks of the profiles read.)
#pragma once

#include "core/language/language_tag.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::core {

enum class LanguageRole { source, target };

enum class LanguageSourceCapability { speechTranscription, screenRecognition };

struct LanguageAssetState {
    enum class Kind { installed, downloadable, downloading, failed, unsupported };

    Kind kind = Kind::unsupported;
    double progress = 0; // a fraction from 0 to 1, meaningful for `downloading` only

    static LanguageAssetState installed() { return {Kind::installed}; }
    static LanguageAssetState downloadable() { return {Kind::downloadable}; }
    static LanguageAssetState downloading(double progress) { return {Kind::downloading, progress}; }
    static LanguageAssetState failed() { return {Kind::failed}; }
    static LanguageAssetState unsupported() { return {Kind::unsupported}; }

    // The same kind, and for `downloading` numerically equal progress.
    friend bool operator==(const LanguageAssetState& a, const LanguageAssetState& b)
    {
        return a.kind == b.kind && (a.kind != Kind::downloading || a.progress == b.progress);
    }
};

struct SupportedLanguageEntry {
    LanguageTag tag;
    std::string displayName;
    std::set<LanguageRole> roles;
    // Source entry: the speech assets; target entry: the translation pair from its source.
    // Absent for a language offered only through a custom model.
    std::optional<LanguageAssetState> assetState;
    bool viaCustomModelOnly = false;
    std::set<LanguageSourceCapability> sourceCapabilities; // empty for targets and custom-only entries

    friend bool operator==(const SupportedLanguageEntry&, const SupportedLanguageEntry&) = default;
};

struct LanguageCatalogSnapshot {
    std::int64_t generation = 0; // 0 when no build has been applied
    std::vector<SupportedLanguageEntry> sourceEntries;
    bool isStale = false; // the request's deadline passed first: this is the previous catalog
    std::map<std::string, std::vector<SupportedLanguageEntry>> targetsBySourceKey; // by identity key

    static const LanguageCatalogSnapshot& empty();

    friend bool operator==(const LanguageCatalogSnapshot&, const LanguageCatalogSnapshot&) = default;
};

} // namespace velmora::core
