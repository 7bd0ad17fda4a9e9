#include "core/preferences/preferences.hpp"

#include "platform/defaults/defaults_entry.hpp"

#include <boost/json.hpp>

namespace velmora::core {

Preferences::Preferences(std::shared_ptr<defaults::UserDefaults> defaults, Writes writes)
    : defaults_(std::move(defaults)), writes_(writes)
{
}

template <class T>
defaults::EntryRead<T> Preferences::readStored(defaults::DefaultsKey<defaults::Data> key) const
{
    const auto stored = defaults::DefaultsEntry<defaults::Data>(*defaults_, key).read();
    if (stored.isAbsent())
        return defaults::EntryRead<T>::absent();
    if (!stored.value())
        return defaults::EntryRead<T>::unreadable();
    try {
        return defaults::EntryRead<T>::of(json::decode<T>(json::parse(stored.value()->bytes)));
    } catch (const json::DecodeError&) {
        return defaults::EntryRead<T>::unreadable();
    }
}

template <class T>
Preferences::WriteResult Preferences::storeEncoded(defaults::DefaultsKey<defaults::Data> key, const T& value)
{
    // Data whose document no longer decodes reads as unreadable, so it is kept aside before it is
    // replaced, as an entry the store itself cannot decode is.
    const auto documentDecodes = [](const defaults::Value& stored) {
        const auto* data = std::get_if<defaults::Data>(&stored);
        if (data == nullptr)
            return true;
        try {
            (void)json::decode<T>(json::parse(data->bytes));
            return true;
        } catch (const json::DecodeError&) {
            return false;
        }
    };
    auto encoded = defaults::Data{boost::json::serialize(boost::json::value_from(value))};
    if (writes_ == Writes::deferred)
        return defaults_->setDeferred(key.name, std::move(encoded), documentDecodes);
    return defaults_->set(key.name, std::move(encoded), documentDecodes);
}

defaults::EntryRead<LanguageDirection> Preferences::readLanguageDirection() const
{
    const auto stored = readStored<PersistedLanguageDirection>(languageDirectionKey);
    if (!stored.value()) {
        return stored.isAbsent() ? defaults::EntryRead<LanguageDirection>::absent()
                                 : defaults::EntryRead<LanguageDirection>::unreadable();
    }
    return defaults::EntryRead<LanguageDirection>::of(
        {{stored.value()->sourceLanguage}, {stored.value()->targetLanguage}});
}

LanguageDirection Preferences::loadLanguageDirection() const
{
    return readLanguageDirection().valueOr(LanguageDirection::defaultDirection());
}

Preferences::WriteResult Preferences::saveLanguageDirection(const LanguageDirection& direction)
{
    return storeEncoded(languageDirectionKey,
                        PersistedLanguageDirection{1, direction.source.rawValue, direction.target.rawValue});
}

Preferences::WriteResult Preferences::migrateLegacySourcePreference()
{
    // Anything stored, readable or not, is kept: the migration never writes over it.
    if (!defaults::DefaultsEntry<defaults::Data>(*defaults_, sourcePreferencesKey).read().isAbsent())
        return {};
    auto preferences = PersistedSourcePreferences::defaults();
    if (defaults::DefaultsEntry<std::string>(*defaults_, legacySourceKey).read().value() == "microphone")
        preferences.selectedMode = capture::AudioSourceMode::microphone;
    return saveSourcePreferences(preferences);
}

PersistedSourcePreferences Preferences::loadSourcePreferences() const
{
    return decodeStored<PersistedSourcePreferences>(sourcePreferencesKey)
        .value_or(PersistedSourcePreferences::defaults());
}

Preferences::WriteResult Preferences::saveSourcePreferences(const PersistedSourcePreferences& preferences)
{
    return storeEncoded(sourcePreferencesKey, preferences);
}

Preferences::WriteResult Preferences::recordSourceSelection(const capture::AudioSourceSelection& selection)
{
    auto preferences = loadSourcePreferences();
    preferences.schemaVersion = 1;
    preferences.selectedMode = selection.mode();
    if (const auto* application = std::get_if<capture::ApplicationSourceReference>(&selection.value))
        preferences.recentApplication = *application;
    else if (const auto* microphone = std::get_if<capture::MicrophoneSourceReference>(&selection.value))
        preferences.recentMicrophone = *microphone;
    return saveSourcePreferences(preferences);
}

std::optional<OverlayFrame> Preferences::loadOverlayFrame() const
{
    return decodeStored<OverlayFrame>(overlayFrameKey);
}

Preferences::WriteResult Preferences::saveOverlayFrame(const std::optional<OverlayFrame>& frame)
{
    if (!frame || !frame->isEncodable()) {
        const defaults::DefaultsEntry<defaults::Data> entry(*defaults_, overlayFrameKey);
        return writes_ == Writes::deferred ? entry.removeDeferred() : entry.remove();
    }
    return storeEncoded(overlayFrameKey, *frame);
}

}  // namespace velmora::core
