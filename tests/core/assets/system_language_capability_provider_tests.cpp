#include "core/assets/system_language_capability_provider.hpp"

#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace velmora::core {
namespace {

using platform::text::Locale;
using platform::text::LocaleLanguage;
using State = LanguageAssetState;

class FakeSpeech final : public SpeechLocaleSource {
public:
    std::vector<std::string> supportedLocales() override { return {"en_US", "fr_FR"}; }
    std::vector<std::string> installedLocales() override { throw std::runtime_error("unreadable"); }
    std::optional<std::string> installationPackage(std::string_view locale) override
    {
        if (locale == "en_US")
            return std::nullopt;
        if (locale == "fr_FR")
            return "pocketsphinx-fr";
        throw std::runtime_error("no package");
    }
};

// Answers pair questions from a table; `languages()` hangs until released.
class FakeTranslation final : public TranslationAvailabilitySource {
public:
    std::vector<std::string> languages() override
    {
        release.get_future().wait();
        return {"en", "es"};
    }
    State pairState(std::string_view source, std::string_view target) override
    {
        asked.emplace_back(std::string(source) + ">" + std::string(target));
        return states.at(std::string(target));
    }
    std::promise<void> release;
    std::vector<std::string> asked;
    std::map<std::string, State> states{
        {"es", State::installed()}, {"ca", State::downloadable()}, {"zh-Hant", State::unsupported()}};
};

class FakeRecognition final : public TextRecognitionLanguageSource {
public:
    std::vector<std::string> languages() override { return {"en", "zh-Hant"}; }
};

class FakeInstaller final : public platform::packages::PackageInstaller {
public:
    runtime::Awaitable<void> install(std::string package, Progress progress) override
    {
        packages.push_back(package);
        progress(0.5);
        co_await finished.wait();
    }
    std::vector<std::string> packages;
    runtime::OneShot<void> finished;
};

class SystemProviderTest : public ::testing::Test {
protected:
    ~SystemProviderTest() override { translation->release.set_value(); }

    runtime::TestMainThread main;
    std::shared_ptr<FakeTranslation> translation = std::make_shared<FakeTranslation>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
    SystemLanguageCapabilityProvider provider{
        {std::make_shared<FakeSpeech>(), translation, std::make_shared<FakeRecognition>(), installer}};
};

TEST_F(SystemProviderTest, AHungQueryHoldsUpNoOtherAndAFailingOneAnswersNothing)
{
    bool languagesAnswered = false;
    boost::asio::co_spawn(main.executor(), provider.translationLanguages(),
                          [&](std::exception_ptr, std::vector<LocaleLanguage>) { languagesAnswered = true; });

    EXPECT_EQ(main.run(provider.textRecognitionLanguages()),
              (std::vector{LocaleLanguage("en"), LocaleLanguage("zh-Hant")}));
    EXPECT_TRUE(main.run(provider.installedSpeechLocales()).empty());
    EXPECT_EQ(main.run(provider.supportedSpeechLocales()), (std::vector{Locale("en_US"), Locale("fr_FR")}));
    EXPECT_FALSE(languagesAnswered);

    translation->release.set_value();
    translation->release = std::promise<void>();
    EXPECT_TRUE(main.runUntil([&] { return languagesAnswered; }));
}

TEST_F(SystemProviderTest, PairStatesComeOnePerTargetInOrder)
{
    const auto states = main.run(provider.translationStates(
        LocaleLanguage("en"), {LocaleLanguage("zh-Hant"), LocaleLanguage("es"), LocaleLanguage("ca")}));
    EXPECT_EQ(states, (std::vector{State::unsupported(), State::installed(), State::downloadable()}));
    EXPECT_EQ(translation->asked, (std::vector<std::string>{"en>zh-Hant", "en>es", "en>ca"}));
}

TEST_F(SystemProviderTest, SpeechAssetsInstallAsTheirPackage)
{
    EXPECT_EQ(main.run(provider.speechAssetInstallationRequest(Locale("en_US"))), nullptr);
    EXPECT_THROW(main.run(provider.speechAssetInstallationRequest(Locale("ja_JP"))), std::runtime_error);

    const auto request = main.run(provider.speechAssetInstallationRequest(Locale("fr_FR")));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->fractionCompleted(), 0.0);
    bool installed = false;
    boost::asio::co_spawn(main.executor(), request->downloadAndInstall(),
                          [&](std::exception_ptr error) { installed = !error; });
    ASSERT_TRUE(main.runUntil([&] { return installer->packages.size() == 1; }));
    EXPECT_EQ(installer->packages[0], "pocketsphinx-fr");
    EXPECT_EQ(request->fractionCompleted(), 0.5);
    installer->finished.complete();
    ASSERT_TRUE(main.runUntil([&] { return installed; }));
    EXPECT_EQ(request->fractionCompleted(), 1.0);
}

TEST(SystemLocaleFromEnvironment, FirstSetVariableWithoutEncoding)
{
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", "");
    struct Case {
        const char* lang;
        const char* expected;
    };
    const Case cases[] = {{"zh_TW.UTF-8", "zh_TW"},
                          {"de_DE@euro", "de_DE"},
                          {"C.UTF-8", "en_US"},
                          {"POSIX", "en_US"},
                          {nullptr, "en_US"}};
    for (const auto& c : cases) {
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(systemLocaleFromEnvironment().identifier(), c.expected) << (c.lang ? c.lang : "unset");
    }
    ScopedEnv override("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(systemLocaleFromEnvironment().identifier(), "fr_FR");
}

}  // namespace
}  // namespace velmora::core
