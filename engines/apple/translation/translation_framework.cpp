#include "engines/apple/translation/translation_framework.hpp"

#include <utility>

namespace velmora::engines::apple {

namespace {

namespace translation = platform::translation;

class ApertiumTranslationSession final : public OnDeviceTranslationSession {
public:
    ApertiumTranslationSession(const translation::LanguageAvailability& availability, const std::string& source,
                               const std::string& target, translation::TranslationSessionOptions options)
        : session_(availability, source, target, std::move(options))
    {
    }

    runtime::Awaitable<translation::TranslationResponse> translate(std::string text) override
    {
        return session_.translate(std::move(text));
    }
    runtime::Awaitable<std::vector<translation::TranslationResponse>>
    translations(std::vector<translation::TranslationRequest> requests) override
    {
        return session_.translations(std::move(requests));
    }
    void cancel() override { session_.cancel(); }

private:
    translation::TranslationSession session_;
};

}  // namespace

TranslationFramework TranslationFramework::live(translation::LanguageAvailability::Options availabilityOptions,
                                                translation::TranslationSessionOptions sessions)
{
    auto availability = std::make_shared<const translation::LanguageAvailability>(std::move(availabilityOptions));
    return {
        [availability](const platform::text::LocaleLanguage& source, const platform::text::LocaleLanguage& target) {
            return availability->status(source.identifier(), target.identifier());
        },
        [availability,
         sessions](const platform::text::LocaleLanguage& source,
                   const platform::text::LocaleLanguage& target) -> std::unique_ptr<OnDeviceTranslationSession> {
            return std::make_unique<ApertiumTranslationSession>(*availability, source.identifier(), target.identifier(),
                                                                sessions);
        },
    };
}

}  // namespace velmora::engines::apple
