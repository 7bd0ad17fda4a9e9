// The one object through which the next session's language direction, the source choice and the
// subtitle panel's frame are kept in the user defaults as versioned JSON, with the one-time
// migration of the legacy source setting.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "core/language/language_direction.hpp"
#include "core/preferences/persisted_preferences.hpp"
#include "platform/defaults/defaults_entry.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::core {

class Preferences {
public:
    static constexpr defaults::DefaultsKey<defaults::Data> languageDirectionKey{"languageDirection.v1"};
    static constexpr defaults::DefaultsKey<defaults::Data> sourcePreferencesKey{"sourcePreferences.v1"};
    static constexpr defaults::DefaultsKey<defaults::Data> overlayFrameKey{"overlayFrame"};
    // Written by the application state ("systemAudio" or "microphone"), read here once to migrate.
    static constexpr defaults::DefaultsKey<std::string> legacySourceKey{"lastSource"};

    using WriteResult = std::expected<void, std::error_code>;
    // `now`: each save writes the file and says whether it did (a command-line tool). `deferred`:
    // each save is in force at once and written by the store's saver, so that a click never
    // waits for the file (the application).
    enum class Writes { now, deferred };

    // Keeps the store; reads nothing. Every load reads the store anew.
    explicit Preferences(std::shared_ptr<defaults::UserDefaults> defaults, Writes writes = Writes::now);

    // Unreadable or missing data gives the default direction, en to zh-Hant. The stored schema
    // version is not examined and the tags are not validated.
    LanguageDirection loadLanguageDirection() const;
    // The stored direction as it reads: nothing stored, the direction, or stored content that
    // cannot be read (an unreadable entry, a document that does not decode).
    defaults::EntryRead<LanguageDirection> readLanguageDirection() const;
    // Always written as version 1. A write that does not reach the store is reported.
    [[nodiscard]] WriteResult saveLanguageDirection(const LanguageDirection& direction);

    // Once "sourcePreferences.v1" holds anything (data or an entry that cannot be read), does nothing. Otherwise writes
    // the default source preferences, with the microphone mode when "lastSource" is exactly "microphone". "lastSource"
    // is never written here.
    [[nodiscard]] WriteResult migrateLegacySourcePreference();

    // The stored document as it is (any version), or the defaults when nothing usable is stored.
    PersistedSourcePreferences loadSourcePreferences() const;
    [[nodiscard]] WriteResult saveSourcePreferences(const PersistedSourcePreferences& preferences);
    // Sets the mode and the recent item of the selection's kind, keeping the other recent item.
    [[nodiscard]] WriteResult recordSourceSelection(const capture::AudioSourceSelection& selection);

    std::optional<OverlayFrame> loadOverlayFrame() const;
    // No frame, or one JSON cannot hold, removes the key.
    [[nodiscard]] WriteResult saveOverlayFrame(const std::optional<OverlayFrame>& frame);

private:
    template <class T>
    defaults::EntryRead<T> readStored(defaults::DefaultsKey<defaults::Data> key) const;
    template <class T>
    std::optional<T> decodeStored(defaults::DefaultsKey<defaults::Data> key) const
    {
        return readStored<T>(key).value();
    }
    template <class T>
    [[nodiscard]] WriteResult storeEncoded(defaults::DefaultsKey<defaults::Data> key, const T& value);

    std::shared_ptr<defaults::UserDefaults> defaults_;
    Writes writes_;
};

}  // namespace velmora::core
