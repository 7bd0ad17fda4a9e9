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

    // The catalog's pairs and their states are the device's: a custom model that translates serves
    // its own languages, which the session resolver checks against its availability for the
    // direction (a model for any language lists none here).
    if (!translationUsesFrameworkAssets)
        return ScreenLanguageSupport::supported;

    const auto targets = targetsBySourceKey.find(sourceKey);
    if (targets == targetsBySourceKey.end())
        return ScreenLanguageSupport::pairUnavailable;
    const std::string targetKey = languageIdentityKey(target.rawValue);
    const auto match =
        std::find_if(targets->second.begin(), targets->second.end(), [&](const SupportedLanguageEntry& entry) {
            return languageIdentityKey(entry.tag.rawValue) == targetKey;
        });
    if (match == targets->second.end() || !match->assetState)  // none, or offered by a custom model only
        return ScreenLanguageSupport::pairUnavailable;
    switch (match->assetState->kind) {
    case LanguageAssetState::Kind::installed: return ScreenLanguageSupport::supported;
    case LanguageAssetState::Kind::unsupported: return ScreenLanguageSupport::pairUnavailable;
    default: return ScreenLanguageSupport::pairAssetsNotReady;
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
