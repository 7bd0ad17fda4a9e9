#include "core/catalog/catalog_values.hpp"

#include "core/language/language_keys.hpp"
#include "platform/hash/member_hash.hpp"

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velmora::core {

std::string LanguageAssetState::description() const
{
    switch (kind) {
    case Kind::installed: return "installed";
    case Kind::downloadable: return "downloadable";
    case Kind::downloading: return fmt::format("downloading({:.2f})", progress);
    case Kind::failed: return "failed";
    case Kind::unsupported: break;
    }
    return "unsupported";
}

const LanguageCatalogSnapshot& LanguageCatalogSnapshot::empty()
{
    static const LanguageCatalogSnapshot instance;
    return instance;
}

ScreenLanguageSupport LanguageCatalogSnapshot::screenTranslationSupport(const LanguageTag& source,
                                                                        const LanguageTag& target,
                                                                        bool translationUsesFrameworkAssets) const
{
    const std::string sourceKey = languageIdentityKey(source.rawValue);
    const auto sourceEntry =
        std::find_if(sourceEntries.begin(), sourceEntries.end(), [&](const SupportedLanguageEntry& entry) {
            return languageIdentityKey(entry.tag.rawValue) == sourceKey;
        });
    if (sourceEntry == sourceEntries.end() ||
        !sourceEntry->sourceCapabilities.contains(LanguageSourceCapability::screenRecognition))
        return ScreenLanguageSupport::sourceNotRecognizable;

    const auto targets = targetsBySourceKey.find(sourceKey);
    if (targets == targetsBySourceKey.end())
        return ScreenLanguageSupport::pairUnavailable;
    const std::string targetKey = languageIdentityKey(target.rawValue);
    const auto match =
        std::find_if(targets->second.begin(), targets->second.end(), [&](const SupportedLanguageEntry& entry) {
            return languageIdentityKey(entry.tag.rawValue) == targetKey;
        });
    if (match == targets->second.end())
        return ScreenLanguageSupport::pairUnavailable;

    if (!match->assetState)  // offered through a custom model only
        return translationUsesFrameworkAssets ? ScreenLanguageSupport::pairUnavailable
                                              : ScreenLanguageSupport::supported;
    switch (match->assetState->kind) {
    case LanguageAssetState::Kind::installed: return ScreenLanguageSupport::supported;
    // The on-device state matters only to an on-device translation: a target the catalog offers
    // is served by a custom model whatever the device lacks.
    case LanguageAssetState::Kind::unsupported:
        return translationUsesFrameworkAssets ? ScreenLanguageSupport::pairUnavailable
                                              : ScreenLanguageSupport::supported;
    default:
        return translationUsesFrameworkAssets ? ScreenLanguageSupport::pairAssetsNotReady
                                              : ScreenLanguageSupport::supported;
    }
}

}  // namespace velmora::core

size_t
std::hash<velmora::core::LanguageAssetState>::operator()(const velmora::core::LanguageAssetState& state) const noexcept
{
    size_t seed = static_cast<size_t>(state.kind);
    if (state.kind == velmora::core::LanguageAssetState::Kind::downloading)
        boost::hash_combine(seed, state.progress == 0 ? 0.0 : state.progress);  // -0 hashes as 0
    return seed;
}

size_t std::hash<velmora::core::SupportedLanguageEntry>::operator()(
    const velmora::core::SupportedLanguageEntry& entry) const noexcept
{
    return velmora::platform::hashMembers(entry.tie());
}
