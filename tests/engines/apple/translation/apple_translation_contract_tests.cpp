// The on-device engine under the translation contract: English to Spanish through the installed
// Apertium pair, and a stand-in pipeline that reads everything and answers nothing.
#include "engines/apple/translation/apple_translation_engine.hpp"

#include "platform/translation/apertium_fixture.hpp"
#include "test_support/engine_contract/translation_engine_contract.hpp"

namespace velmora::engines::apple {
namespace {

namespace translation = platform::translation;
using platform::text::LocaleLanguage;
using test_support::TranslationEngineContract;

class ApertiumSubject final : public test_support::TranslationEngineContractSubject {
public:
    explicit ApertiumSubject(runtime::Executor executor) : executor_(std::move(executor))
    {
        data_.addMode("eng-spa", "sed -u -n -e 'w " + arrival_.path().string() + "'");
    }
    std::shared_ptr<core::TranslationEngine> engine() override
    {
        return std::make_shared<AppleTranslationEngine>(executor_, LocaleLanguage("en"), LocaleLanguage("es"));
    }
    std::shared_ptr<core::TranslationEngine> stalledEngine() override
    {
        const translation::LanguageAvailability::Options options{
            data_.directory(),
            std::make_shared<translation::testing::FakePackageStates>(std::set<std::string, std::less<>>{})};
        return std::make_shared<AppleTranslationEngine>(executor_, LocaleLanguage("en"), LocaleLanguage("es"),
                                                        TranslationFramework::live(options));
    }
    bool waitForStalledRequest() override { return arrival_.waitForInput(); }
    bool stalledServiceReached() override { return arrival_.hasInput(); }

private:
    runtime::Executor executor_;
    translation::testing::ApertiumDataFixture data_;
    translation::testing::ArrivalSignal arrival_{data_.directory()};
};

INSTANTIATE_TEST_SUITE_P(, TranslationEngineContract,
                         ::testing::Values(test_support::TranslationEngineContractCase{
                             "ApertiumEnglishSpanish",
                             {"en"},
                             {"es"},
                             [](runtime::Executor executor) { return std::make_unique<ApertiumSubject>(executor); },
                             {},
                             true}),
                         test_support::translationEngineContractName);

}  // namespace
}  // namespace velmora::engines::apple
