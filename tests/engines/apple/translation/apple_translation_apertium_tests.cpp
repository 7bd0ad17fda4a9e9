#include "engines/apple/translation/apple_translation_engine.hpp"

#include "platform/translation/apertium_fixture.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "translation_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmora::engines::apple {
namespace {

namespace translation = platform::translation;
using namespace std::chrono_literals;
using platform::text::LocaleLanguage;
using testing::batchOf;
using translation::testing::ApertiumDataFixture;
using translation::testing::FakePackageStates;

TEST(AppleTranslationEngineEnglishSpanish, aBatchOfThreeComesBackMatchedToItsItems)
{
    runtime::TestMainThread main;
    AppleTranslationEngine engine(main.executor(), LocaleLanguage("en"), LocaleLanguage("es"));
    const auto batch = batchOf({"The house is big.", "I have a red car.", "Where is the dog?"});
    const auto result = main.run(engine.translate(batch));

    EXPECT_EQ(result.operationID, batch.operationID);
    EXPECT_EQ(result.sessionEpoch, batch.sessionEpoch);
    EXPECT_EQ(result.assignmentID, batch.assignmentID);
    ASSERT_EQ(result.outputs.size(), 3u);
    const char* expected[] = {"casa", "coche", "perro"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.outputs[i].segmentID, batch.items[i].segmentID);
        EXPECT_NE(result.outputs[i].text.find(expected[i]), std::string::npos) << result.outputs[i].text;
    }
    // The idle session serves the next batch, one text this time.
    const auto single = main.run(engine.translate(batchOf({"The dog is big."})));
    EXPECT_NE(single.outputs.at(0).text.find("perro"), std::string::npos) << single.outputs[0].text;
}

// Apertium leaves the blank of a word it drops (a subject pronoun) beside its neighbour's: the
// engine's lines hold single spaces only, none at their edges.
TEST(AppleTranslationEngineEnglishSpanish, translatedLinesHoldNoRunOfSpacesNorEdgeSpaces)
{
    runtime::TestMainThread main;
    AppleTranslationEngine engine(main.executor(), LocaleLanguage("en"), LocaleLanguage("es"));
    const struct {
        std::string_view source;
        std::string_view expected;
    } cases[] = {
        {"I wonder how much he could do.", "Me pregunto cuánto podría hacer."},
        {"He had he married.", "Tuvo casó."},
        {"It is 5 p.m. and then he left.", "Es 5 p.m. y entonces dejó."},
        {"He had. He married.", "Tuvo. Casó."},
        {"She had married.", "Había casado."},
        {"I know what he said and he did it.", "Sé qué dijo y él él."},
    };
    std::vector<std::string> sources;
    for (const auto& c : cases)
        sources.emplace_back(c.source);
    // As one batch and one by one: both ways through the session.
    const auto batch = main.run(engine.translate(batchOf(sources)));
    ASSERT_EQ(batch.outputs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto single = main.run(engine.translate(batchOf({sources[i]})));
        for (const auto& text : {batch.outputs[i].text, single.outputs.at(0).text}) {
            EXPECT_EQ(text, cases[i].expected) << cases[i].source;
            EXPECT_EQ(text.find("  "), std::string::npos) << text;
        }
    }
}

// Lines stay lines; only the blanks within and around each are tidied.
TEST(AppleTranslationEngineSpacing, eachLineIsTidiedOnItsOwn)
{
    ApertiumDataFixture data;
    data.addMode("eng-spa", "sed -u -e 's/ /   /g'");  // every blank tripled
    const translation::LanguageAvailability::Options options{
        data.directory(), std::make_shared<FakePackageStates>(std::set<std::string, std::less<>>{})};
    runtime::TestMainThread main;
    AppleTranslationEngine engine(main.executor(), LocaleLanguage("en"), LocaleLanguage("es"),
                                  TranslationFramework::live(options));
    const auto result = main.run(engine.translate(batchOf({"one two\n three\tfour \n\nfive"})));
    EXPECT_EQ(result.outputs.at(0).text, "one two\nthree four\n\nfive");
}

// Availability and session opening as the engine reports them, from a private data folder: one
// installed mode, one pair whose package is missing, and a pair no package provides.
TEST(AppleTranslationEngineAvailability, installedSupportedAndUnsupportedPairs)
{
    ApertiumDataFixture data;
    data.addMode("eng-spa", "sed -u -e 's/^//'");
    const translation::LanguageAvailability::Options options{
        data.directory(), std::make_shared<FakePackageStates>(std::set<std::string, std::less<>>{})};
    struct Case {
        std::string_view target;
        std::optional<core::TranslationEngineError::Case> error;
        std::string_view text;
    };
    using enum core::TranslationEngineError::Case;
    const Case cases[] = {
        {"es", std::nullopt, ""},
        {"ca", pairNotInstalled, "翻譯語言包尚未下載"},
        {"zh-Hant", pairUnsupported, "此裝置不支援英文→繁體中文離線翻譯"},
    };
    runtime::TestMainThread main;
    for (const auto& [target, error, text] : cases) {
        AppleTranslationEngine engine(main.executor(), LocaleLanguage("en"), LocaleLanguage(target),
                                      TranslationFramework::live(options));
        auto progress = engine.prepareAssets();
        std::vector<double> values;
        std::exception_ptr failure;
        try {
            while (auto value = main.run(progress.next()))
                values.push_back(*value);
        } catch (...) {
            failure = std::current_exception();
        }
        std::exception_ptr translateFailure;
        try {
            main.run(engine.translate(batchOf({"hello"})));
        } catch (...) {
            translateFailure = std::current_exception();
        }
        if (!error) {
            EXPECT_EQ(values, std::vector<double>{1.0}) << target;
            EXPECT_FALSE(failure) << target;
            EXPECT_FALSE(translateFailure) << target;
            continue;
        }
        EXPECT_TRUE(values.empty()) << target;
        for (auto raised : {failure, translateFailure}) {
            try {
                std::rethrow_exception(raised);
            } catch (const core::TranslationEngineError& engineError) {
                EXPECT_EQ(engineError.kind(), *error) << target;
                EXPECT_EQ(engineError.description(), text) << target;
            } catch (...) {
                ADD_FAILURE() << target << ": another error";
            }
        }
    }
}

TEST(AppleTranslationEngineCancellation, cancellingFromAnotherThreadEndsTheBatchAndItsPipeline)
{
    ApertiumDataFixture data;
    translation::testing::ArrivalSignal arrival(data.directory());
    data.addMode("eng-spa", "sed -u -n -e 'w " + arrival.path().string() + "'");  // reads everything, answers nothing
    const translation::LanguageAvailability::Options options{
        data.directory(), std::make_shared<FakePackageStates>(std::set<std::string, std::less<>>{})};
    runtime::TestMainThread main;
    runtime::WorkerPool pool(2);
    AppleTranslationEngine engine(pool.executor(), LocaleLanguage("en"), LocaleLanguage("es"),
                                  TranslationFramework::live(options));
    auto task = runtime::Task<core::TranslationBatchResult>::spawn(pool.executor(), [&engine] {
        return engine.translate(batchOf({"hello", "world"}));
    });
    std::thread canceller([task, &arrival] {
        EXPECT_TRUE(arrival.waitForInput());  // the batch is waiting for its answer
        task.cancel();
    });
    EXPECT_THROW(main.run(task.value()), runtime::CancellationError);
    canceller.join();
    EXPECT_TRUE(main.runUntil([] { return translation::testing::childProcessCount() == 0; }))
        << "the cancelled pipeline was not reaped";

    // The cancelled session is gone: the next batch opens a new one, which reads the mode afresh.
    data.addMode("eng-spa", "sed -u -e 's/^/es:/'");
    const auto result = main.run(engine.translate(batchOf({"hello"})));
    EXPECT_EQ(result.outputs.at(0).text, "es:hello");
}

}  // namespace
}  // namespace velmora::engines::apple
