// What the language catalog hands out: the selectable source languages, their targets, the state of
// the on-device assets behind each choice, and whether screen translation can use a direction.
#pragma once

#include "core/language/language_tag.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::core {

enum class LanguageRole { source, target };

enum class LanguageSourceCapability { speechTranscription, screenRecognition };

inline constexpr std::array<LanguageSourceCapability, 2> allLanguageSourceCapabilities = {
    LanguageSourceCapability::speechTranscription, LanguageSourceCapability::screenRecognition};

struct LanguageAssetState {
    enum class Kind { installed, downloadable, downloading, failed, unsupported };

    Kind kind = Kind::unsupported;
    double progress = 0;  // a fraction from 0 to 1, meaningful for `downloading` only

    static LanguageAssetState installed() { return {Kind::installed}; }
    static LanguageAssetState downloadable() { return {Kind::downloadable}; }
    static LanguageAssetState downloading(double progress) { return {Kind::downloading, progress}; }
    static LanguageAssetState failed() { return {Kind::failed}; }
    static LanguageAssetState unsupported() { return {Kind::unsupported}; }

    // "installed", "downloadable", "downloading(0.42)", "failed", "unsupported".
    std::string description() const;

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
    std::set<LanguageSourceCapability> sourceCapabilities;  // empty for targets and custom-only entries

    auto tie() const { return std::tie(tag, displayName, roles, assetState, viaCustomModelOnly, sourceCapabilities); }
    friend bool operator==(const SupportedLanguageEntry& a, const SupportedLanguageEntry& b)
    {
        return a.tie() == b.tie();
    }
};

enum class ScreenLanguageSupport { supported, sourceNotRecognizable, pairUnavailable, pairAssetsNotReady };

struct LanguageCatalogSnapshot {
    std::int64_t generation = 0;  // 0 when no build has been applied
    std::vector<SupportedLanguageEntry> sourceEntries;
    bool isStale = false;  // the request's deadline passed first: this is the previous catalog
    std::map<std::string, std::vector<SupportedLanguageEntry>> targetsBySourceKey;  // by identity key

    static const LanguageCatalogSnapshot& empty();

    // Whether screen translation can run from `source` to `target`; `translationUsesFrameworkAssets`
    // is true when it will translate on the device and so needs the pair's assets. Without it only
    // the source's text recognition is checked: the custom model's languages are its resolver's.
    ScreenLanguageSupport screenTranslationSupport(const LanguageTag& source, const LanguageTag& target,
                                                   bool translationUsesFrameworkAssets) const;

    friend bool operator==(const LanguageCatalogSnapshot&, const LanguageCatalogSnapshot&) = default;
};

// A download asked for a language that has no on-device speech locale. Carries no user text.
class LanguageCatalogError : public std::runtime_error {
public:
    enum class Code { unsupportedLanguage };

    explicit LanguageCatalogError(Code code) : std::runtime_error("unsupportedLanguage"), code_(code) { }
    Code code() const { return code_; }

private:
    Code code_;
};

}  // namespace velmora::core

template <>
struct std::hash<velmora::core::LanguageAssetState> {
    size_t operator()(const velmora::core::LanguageAssetState& state) const noexcept;
};

template <>
struct std::hash<velmora::core::SupportedLanguageEntry> {
    size_t operator()(const velmora::core::SupportedLanguageEntry& entry) const noexcept;
};

template <>
struct velmora::json::EnumStrings<velmora::core::LanguageSourceCapability> {
    using C = velmora::core::LanguageSourceCapability;
    static constexpr std::array values{
        std::pair{C::speechTranscription, std::string_view{"speechTranscription"}},
        std::pair{C::screenRecognition, std::string_view{"screenRecognition"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::core::ScreenLanguageSupport> {
    using S = velmora::core::ScreenLanguageSupport;
    static constexpr std::array values{
        std::pair{S::supported, std::string_view{"supported"}},
        std::pair{S::sourceNotRecognizable, std::string_view{"sourceNotRecognizable"}},
        std::pair{S::pairUnavailable, std::string_view{"pairUnavailable"}},
        std::pair{S::pairAssetsNotReady, std::string_view{"pairAssetsNotReady"}},
    };
};
