#include "engines/apple/speech/speech_analyzer_engine.hpp"

#include "fake_analyzer.hpp"
#include "platform/log/log.hpp"
#include "platform/speech/speech_error.hpp"
#include "run_support.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::engines::apple {
namespace {

using platform::text::Locale;

struct MatchCase {
    std::string name;
    const char* installed;
    const char* wanted;
    bool matches;
    friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class LocaleMatches : public ::testing::TestWithParam<MatchCase> { };

TEST_P(LocaleMatches, NeedsTheSameLanguageScriptAndRegion)
{
    EXPECT_EQ(localeMatches(Locale(GetParam().installed), Locale(GetParam().wanted)), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocaleMatches,
                         ::testing::Values(MatchCase{"same", "en_US", "en_US", true},
                                           MatchCase{"otherRegion", "en_GB", "en_US", false},
                                           MatchCase{"bothWithoutRegion", "en", "en", true},
                                           MatchCase{"wantedWithoutRegion", "en_US", "en", false},
                                           MatchCase{"installedWithoutRegion", "en", "en_US", false},
                                           MatchCase{"likelyScriptIsTheSame", "zh_Hant_TW", "zh_TW", true},
                                           MatchCase{"otherScript", "zh_Hans_TW", "zh_TW", false}),
                         [](const auto& info) { return info.param.name; });

struct Progress {
    std::vector<double> values;
    bool ended = false;
    std::exception_ptr error;
};

runtime::Awaitable<void> readProgress(runtime::AsyncThrowingStream<double> stream, std::shared_ptr<Progress> into)
{
    try {
        while (auto value = co_await stream.next())
            into->values.push_back(*value);
    } catch (...) {
        into->error = std::current_exception();
    }
    into->ended = true;
}

// A gateway whose answers the test sets, recording what it is asked.
struct FakeGateway {
    std::vector<Locale> installed;
    std::vector<double> progress;
    std::exception_ptr failure;
    std::optional<runtime::OneShot<void>> hold;
    std::vector<std::string> installs;
    bool installCancelled = false;

    static runtime::Awaitable<void> install(FakeGateway* self, Locale locale, std::function<void(double)> report)
    {
        self->installs.push_back(locale.identifier());
        for (const double fraction : self->progress)
            report(fraction);
        if (self->hold) {
            try {
                co_await self->hold->wait();
            } catch (...) {
                self->installCancelled = true;
                throw;
            }
        }
        if (self->failure)
            std::rethrow_exception(self->failure);
    }

    TranscriptionAssetGateway gateway()
    {
        return {[this]() -> runtime::Awaitable<std::vector<Locale>> { co_return installed; },
                [this](Locale locale, std::function<void(double)> report) {
                    return install(this, std::move(locale), report);
                }};
    }
};

class SpeechAnalyzerEngineAssets : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    testing::FakeBackend backend;
    FakeGateway gateway;

    std::shared_ptr<Progress> prepare(TranscriptionAssetGateway assets, const char* locale = "en_US")
    {
        SpeechAnalyzerEngine engine(main.executor(), Locale(locale), std::move(assets), backend.backend());
        auto progress = std::make_shared<Progress>();
        testing::spawn(main.executor(), readProgress(engine.prepareAssets(), progress));
        EXPECT_TRUE(main.runUntil([&] { return progress->ended; }));
        return progress;
    }
};

TEST_F(SpeechAnalyzerEngineAssets, AnInstalledMatchingLocaleIsReadyAtOnce)
{
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("%v");
    log::setSink(sink);
    gateway.installed = {Locale("en_GB"), Locale("en_US")};
    const auto progress = prepare(gateway.gateway());
    log::setSink(nullptr);

    EXPECT_EQ(progress->values, std::vector<double>{1.0});
    EXPECT_EQ(progress->error, nullptr);
    EXPECT_TRUE(gateway.installs.empty());
    EXPECT_EQ(lines.str(), "transcription assets already installed; locale=en-Latn\n");
}

TEST_F(SpeechAnalyzerEngineAssets, OtherwiseTheLocalesAssetsAreInstalledWithEveryReportedFraction)
{
    gateway.installed = {Locale("en_GB")};
    gateway.progress = {0.2, 0.2, 1.4};
    const auto progress = prepare(gateway.gateway());
    EXPECT_EQ(gateway.installs, std::vector<std::string>{"en_US"});
    EXPECT_EQ(progress->values, (std::vector<double>{0.2, 0.2, 1.4, 1.0}));
    EXPECT_EQ(progress->error, nullptr);
}

TEST_F(SpeechAnalyzerEngineAssets, AFailedInstallationEndsTheStreamWithItsError)
{
    gateway.progress = {0.5};
    gateway.failure = std::make_exception_ptr(std::runtime_error("disk full"));
    const auto progress = prepare(gateway.gateway());
    EXPECT_EQ(progress->values, std::vector<double>{0.5});
    EXPECT_EQ(progress->error, gateway.failure);
}

TEST_F(SpeechAnalyzerEngineAssets, EndingTheStreamCancelsThePreparation)
{
    gateway.hold.emplace();
    SpeechAnalyzerEngine engine(main.executor(), Locale("en_US"), gateway.gateway(), backend.backend());
    auto progress = std::make_shared<Progress>();
    auto reader = runtime::Task<void>::spawn(main.executor(), [stream = engine.prepareAssets(), progress]() mutable {
        return readProgress(std::move(stream), progress);
    });
    ASSERT_TRUE(main.runUntil([&] { return gateway.installs.size() == 1; }));
    reader.cancel();
    EXPECT_TRUE(main.runUntil([&] { return gateway.installCancelled; }));
}

// The live gateway over a model folder laid out as Debian's pocketsphinx-en-us lays it out.
class LiveAssetGateway : public SpeechAnalyzerEngineAssets {
protected:
    TempDir models;

    void installEnglishModel()
    {
        const auto base = models.path() / "en-us";
        auto touch = [](const std::filesystem::path& file) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "x";
        };
        for (const char* part : {"mdef", "means", "variances", "sendump"})
            touch(base / "en-us" / part);
        touch(base / "en-us.lm.bin");
        touch(base / "cmudict-en-us.dict");
    }
    platform::speech::SpeechModelCatalog catalog() const { return platform::speech::SpeechModelCatalog(models.path()); }
};

TEST_F(LiveAssetGateway, AnInstalledModelIsReady)
{
    installEnglishModel();
    EXPECT_EQ(main.run(TranscriptionAssetGateway::live(catalog()).installedLocales()),
              std::vector<Locale>{Locale("en_US")});
    EXPECT_EQ(prepare(TranscriptionAssetGateway::live(catalog()))->values, std::vector<double>{1.0});
}

TEST_F(LiveAssetGateway, AMissingModelNamesThePackageThatInstallsIt)
{
    const auto progress = prepare(TranscriptionAssetGateway::live(catalog()));
    EXPECT_TRUE(progress->values.empty());
    try {
        std::rethrow_exception(progress->error);
    } catch (const SpeechAssetError& e) {
        EXPECT_EQ(e.debianPackage(), "pocketsphinx-en-us");
        EXPECT_NE(std::string(e.what()).find("pocketsphinx-en-us"), std::string::npos);
    } catch (...) {
        ADD_FAILURE() << "not a SpeechAssetError";
    }
}

TEST_F(LiveAssetGateway, ALocaleNoPackageServesIsUnsupported)
{
    const auto progress = prepare(TranscriptionAssetGateway::live(catalog()), "fr_FR");
    try {
        std::rethrow_exception(progress->error);
    } catch (const platform::speech::SpeechError& e) {
        EXPECT_EQ(e.code(), platform::speech::SpeechErrorCode::unsupportedLocale);
    } catch (...) {
        ADD_FAILURE() << "not a SpeechError";
    }
}

}  // namespace
}  // namespace velmora::engines::apple
