// The on-device translation service the engine runs on: whether a language pair is installed, and
// sessions for installed pairs. The live one is Apertium through the platform translation layer.
#pragma once

#include "platform/text/locale_language.hpp"
#include "platform/translation/language_availability.hpp"
#include "platform/translation/translation_session.hpp"
#include "runtime/cancellation.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::engines::apple {

// One translation session. Cancelling the coroutine that awaits a call cancels the session;
// cancel() does the same from any thread. A session that failed once answers nothing again.
class OnDeviceTranslationSession {
public:
    virtual ~OnDeviceTranslationSession() = default;
    virtual runtime::Awaitable<platform::translation::TranslationResponse> translate(std::string text) = 0;
    virtual runtime::Awaitable<std::vector<platform::translation::TranslationResponse>>
    translations(std::vector<platform::translation::TranslationRequest> requests) = 0;
    virtual void cancel() = 0;
};

struct TranslationFramework {
    using Status = platform::translation::LanguageAvailabilityStatus;

    // The pair's state; reads the file system, so it may take a moment. Callable from any thread.
    std::function<Status(const platform::text::LocaleLanguage& source, const platform::text::LocaleLanguage& target)>
        status;
    // A session for an installed pair; starts nothing yet. Throws TranslationError pairNotInstalled
    // or pairUnsupported when the pair is not installed. Callable from any thread.
    std::function<std::unique_ptr<OnDeviceTranslationSession>(const platform::text::LocaleLanguage& source,
                                                              const platform::text::LocaleLanguage& target)>
        makeSession;

    // Apertium's installed modes and pair packages.
    static TranslationFramework live(platform::translation::LanguageAvailability::Options availability = {},
                                     platform::translation::TranslationSessionOptions sessions = {});
};

}  // namespace velmora::engines::apple
