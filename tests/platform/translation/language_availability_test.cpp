#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "apertium_fixture.hpp"
#include "platform/translation/language_availability.hpp"
#include "platform/translation/language_table.hpp"
#include "platform/translation/translation_error.hpp"
#include "test_support/user_text.hpp"

namespace velmora::platform::translation {
namespace {

using testing::ApertiumDataFixture;

struct TagCase {
    std::string_view tag;
    std::string_view code;  // empty: not a table language
};

TEST(LanguageTable, readsTagsByLanguageAndScript)
{
    const TagCase cases[] = {
        {"en", "eng"},
        {"en-US", "eng"},
        {"EN_us", "eng"},
        {"pt-BR", "por"},
        {"ru-Cyrl", "rus"},
        {"ru-Latn", ""},
        {"en-Latn-GB", "eng"},
        {"zh-Hant", ""},
        {"zh", ""},
        {"x-private", ""},
        {"en-x-private", ""},
        {"", ""},
        {"e", ""},
        {"en--US", ""},
        {"en-US-u-ca-gregory", "eng"},
        {"ast", "ast"},
        {"i-klingon", ""},
    };
    for (const auto& [tag, code] : cases) {
        const auto* language = apertiumLanguage(tag);
        EXPECT_EQ(language == nullptr ? std::string_view() : language->code, code) << tag;
    }
}

TEST(LanguageTable, everyPackageDirectionUsesTableLanguages)
{
    for (const auto& entry : knownPairPackages()) {
        const auto* source = apertiumLanguage(entry.source);
        const auto* target = apertiumLanguage(entry.target);
        ASSERT_NE(source, nullptr) << entry.package;
        ASSERT_NE(target, nullptr) << entry.package;
        EXPECT_NE(source, target) << entry.package;
        EXPECT_EQ(pairPackage(*source, *target), entry.package) << "direction listed twice: " << entry.package;
    }
}

class LanguageAvailabilityWithFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        data.addMode("eng-spa", "sed -u p");
        data.addMode("fr-es", "sed -u p");  // older two-letter naming
        data.addMode("spa-eng_US", "sed -u p");  // a variant alone does not install es -> en
        data.addMode("eng-zho", "sed -u p");  // a code outside the table is never offered
    }
    ApertiumDataFixture data;
};

TEST_F(LanguageAvailabilityWithFixture, statusFollowsModesAndPackages)
{
    const auto availability = data.availability({"apertium-eng-spa", "apertium-fr-es"});
    struct Case {
        std::string_view source;
        std::string_view target;
        LanguageAvailabilityStatus status;
    };
    using enum LanguageAvailabilityStatus;
    const Case cases[] = {
        {"en", "es", installed},          {"en-GB", "es-ES", installed}, {"fr", "es", installed},
        {"es", "en", unsupported},  // its package is installed, yet no mode translates this way
        {"en", "ca", supported},          {"ca", "en", supported},       {"en", "eo", supported},
        {"eo", "en", unsupported},  // the Esperanto package translates into Esperanto only
        {"en", "zh-Hant", unsupported},   {"en", "zh", unsupported},     {"en", "en-GB", unsupported},
        {"en", "x-private", unsupported},
    };
    for (const auto& [source, target, status] : cases) {
        EXPECT_EQ(availability.status(source, target), status) << source << " -> " << target;
    }
}

TEST_F(LanguageAvailabilityWithFixture, installedModeNamesTheFileThatExists)
{
    const auto availability = data.availability();
    const auto english = availability.installedMode("en-US", "es");
    ASSERT_TRUE(english);
    EXPECT_EQ(english->name, "eng-spa");
    EXPECT_EQ(english->file, data.directory() / "modes" / "eng-spa.mode");
    const auto french = availability.installedMode("fr", "es");
    ASSERT_TRUE(french);
    EXPECT_EQ(french->name, "fr-es");
    EXPECT_FALSE(availability.installedMode("es", "en"));
}

TEST_F(LanguageAvailabilityWithFixture, supportedLanguagesAreSortedTableTags)
{
    const auto tags = data.availability().supportedLanguages();
    EXPECT_TRUE(std::ranges::is_sorted(tags));
    EXPECT_EQ(std::ranges::adjacent_find(tags), tags.end());
    for (const auto* tag : {"ca", "en", "es", "fr", "pt"})
        EXPECT_NE(std::ranges::find(tags, tag), tags.end()) << tag;
    EXPECT_EQ(std::ranges::find(tags, "zh"), tags.end());
}

TEST(LanguageAvailabilityOnThisSystem, englishSpanishIsInstalledAndChineseUnsupported)
{
    const LanguageAvailability availability;
    EXPECT_EQ(availability.status("en", "es"), LanguageAvailabilityStatus::installed);
    EXPECT_EQ(availability.status("en", "zh-Hant"), LanguageAvailabilityStatus::unsupported);
    if (availability.installedMode("en", "ca"))
        GTEST_SKIP() << "apertium-eng-cat is installed here";
    EXPECT_EQ(availability.status("en", "ca"), LanguageAvailabilityStatus::supported);
    EXPECT_EQ(availability.pairPackage("en", "ca"), "apertium-eng-cat");
}

TEST(DpkgStatus, onlyFullyInstalledPackagesCount)
{
    const auto installed =
        installedPackages("Package: apertium\n"
                          "Status: install ok installed\n"
                          "Description: engine\n"
                          " Status: install ok installed\n"  // a description line, not a field
                          "\n"
                          "Package: apertium-eng-cat\n"
                          "Status: deinstall ok config-files\n"
                          "\n"
                          "Package: apertium-fr-es\n"
                          "Status: install ok half-installed\n"
                          "\n"
                          "Package: apertium-es-pt\n"
                          "Version: 1\n"
                          "\n\n"
                          "Package: apertium-eng-spa\n"
                          "Status: install ok installed");  // the last stanza has no blank line after it
    EXPECT_EQ(installed, (std::set<std::string, std::less<>>{"apertium", "apertium-eng-spa"}));
}

TEST(DpkgStatus, aChangedStatusFileIsReadAgain)
{
    ApertiumDataFixture scratch;
    const auto file = scratch.directory() / "status";
    std::ofstream(file) << "Package: apertium-eng-cat\nStatus: install ok not-installed\n";
    const DpkgPackageStates states(file);
    EXPECT_FALSE(states.isInstalled("apertium-eng-cat"));
    std::ofstream(file) << "Package: apertium-eng-cat\nStatus: install ok installed\n";
    EXPECT_TRUE(states.isInstalled("apertium-eng-cat"));
    std::filesystem::remove(file);
    EXPECT_FALSE(states.isInstalled("apertium-eng-cat"));
}

// What a window shows when a translation error reaches it unchanged; logs take toString(code).
TEST(TranslationError, userTextsAreTraditionalChinese)
{
    const std::pair<TranslationErrorCode, std::string_view> cases[] = {
        {TranslationErrorCode::pairNotInstalled, "翻譯語言包尚未下載"},
        {TranslationErrorCode::pairUnsupported, "此裝置不支援這個語言配對的離線翻譯"},
        {TranslationErrorCode::startFailed, "無法啟動離線翻譯"},
        {TranslationErrorCode::processExited, "離線翻譯意外結束"},
        {TranslationErrorCode::timedOut, "離線翻譯沒有回應"},
        {TranslationErrorCode::protocolError, "離線翻譯發生錯誤"},
        {TranslationErrorCode::sessionFailed, "離線翻譯發生錯誤"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(std::string_view(TranslationError(code).what()), text) << toString(code);
        EXPECT_EQ(::velmora::test::strayAsciiWords(text), std::vector<std::string>{}) << toString(code);
    }
}

}  // namespace
}  // namespace velmora::platform::translation
