#include "core/catalog/language_catalog.hpp"

#include "catalog_test_support.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using State = LanguageAssetState;

// Reads a progress stream to its end.
struct StreamReader {
    std::vector<double> values;
    std::exception_ptr error;
    bool ended = false;

    bool endedWith(const std::type_info& type) const
    {
        if (!ended || !error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return typeid(e) == type;
        }
    }
};

class LanguageDownloadTest : public ::testing::Test {
protected:
    LanguageDownloadTest()
    {
        provider->supportedSpeech = {Locale("en_US"), Locale("fr_FR"), Locale("zh_TW")};
        provider->installedSpeech = {Locale("en_US")};
        provider->translation = {LocaleLanguage("en"), LocaleLanguage("fr"), LocaleLanguage("zh-Hant")};
        provider->pairStates = {{{"zh-Hant", "en"}, State::downloadable()}, {{"en", "zh-Hant"}, State::downloadable()}};
        main.run(catalog->snapshot({}, {}));
    }

    // Lets unfinished installs end so that no coroutine outlives the test.
    ~LanguageDownloadTest() override
    {
        for (auto& request : installs)
            request->finished.complete();
        main.runUntil([] { return false; }, 50ms);
    }

    using Stream = runtime::AsyncThrowingStream<double>;

    std::shared_ptr<StreamReader> download(const char* tag, std::shared_ptr<Stream>* keep = nullptr)
    {
        auto stream = std::make_shared<Stream>(main.run(catalog->sourceAssetDownload({tag})));
        if (keep)
            *keep = stream;
        auto reader = std::make_shared<StreamReader>();
        boost::asio::co_spawn(
            main.executor(),
            [reader, stream]() -> runtime::Awaitable<void> {
                try {
                    while (auto value = co_await stream->next())
                        reader->values.push_back(*value);
                } catch (...) {
                    reader->error = std::current_exception();
                }
                reader->ended = true;
            },
            boost::asio::detached);
        return reader;
    }

    std::shared_ptr<FakeInstallRequest> installFor(const char* locale)
    {
        auto request = std::make_shared<FakeInstallRequest>();
        provider->installRequests[locale] = request;
        installs.push_back(request);
        return request;
    }

    void settle()
    {
        main.runUntil([] { return false; }, 50ms);
    }

    std::optional<State> sourceState(const LanguageCatalogSnapshot& snapshot, const char* tag)
    {
        const auto* entry = findEntry(snapshot.sourceEntries, tag);
        return entry ? entry->assetState : std::nullopt;
    }
    std::optional<State> currentState(const char* tag)
    {
        return sourceState(*main.run(catalog->currentSnapshot()), tag);
    }

    std::vector<std::shared_ptr<FakeInstallRequest>> installs;
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeLanguageProvider> provider = std::make_shared<FakeLanguageProvider>();
    std::shared_ptr<LanguageCatalog> catalog =
        LanguageCatalog::make(main.executor(), provider, Locale("en_US"), 3.0, clock);
};

TEST_F(LanguageDownloadTest, ALanguageWithoutASpeechLocaleFailsAtOnce)
{
    const auto before = *main.run(catalog->currentSnapshot());
    auto reader = download("ja");
    ASSERT_TRUE(main.runUntil([&] { return reader->ended; }));
    EXPECT_TRUE(reader->endedWith(typeid(LanguageCatalogError)));
    EXPECT_TRUE(reader->values.empty());
    EXPECT_EQ(*main.run(catalog->currentSnapshot()), before);
}

TEST_F(LanguageDownloadTest, NothingToInstallFinishesAfterARebuild)
{
    provider->installRequests["fr_FR"] = nullptr;
    provider->installedSpeech.push_back(Locale("fr_FR"));
    const int builds = provider->builds;
    auto reader = download("fr");
    ASSERT_TRUE(main.runUntil([&] { return reader->ended; }));
    EXPECT_FALSE(reader->error);
    EXPECT_EQ(reader->values, std::vector<double>{1.0});
    EXPECT_EQ(provider->builds, builds + 1);
    EXPECT_EQ(currentState("fr"), State::installed());
}

TEST_F(LanguageDownloadTest, ProgressIsLaidOverEverySnapshotUntilTheRebuildShowsInstalled)
{
    auto request = installFor("zh_TW");
    auto reader = download("zh-TW");
    ASSERT_TRUE(main.runUntil([&] { return request->installs == 1 && reader->values.size() == 1; }));
    request->fraction = 0.4;
    clock->advance(300ms);
    ASSERT_TRUE(main.runUntil([&] { return currentState("zh-Hant") == State::downloading(0.4); }));

    // A rebuilt catalog shows the download too; the target entries of the language keep their state.
    const auto rebuilt = main.run(catalog->snapshot({}, {}));
    EXPECT_EQ(sourceState(rebuilt, "zh-Hant"), State::downloading(0.4));
    EXPECT_EQ(findEntry(rebuilt.targetsBySourceKey.at("en-Latn"), "zh-Hant")->assetState, State::downloadable());

    provider->installedSpeech.push_back(Locale("zh_TW"));
    request->finished.complete();
    ASSERT_TRUE(main.runUntil([&] { return reader->ended; }));
    EXPECT_FALSE(reader->error);
    EXPECT_EQ(reader->values.front(), 0.0);
    EXPECT_EQ(reader->values.back(), 1.0);
    settle();
    EXPECT_EQ(currentState("zh-Hant"), State::installed());
}

TEST_F(LanguageDownloadTest, ANewerDownloadOfTheLanguageTakesItOver)
{
    auto first = installFor("fr_FR");
    auto firstReader = download("fr");
    ASSERT_TRUE(main.runUntil([&] { return first->installs == 1; }));
    first->fraction = 0.7;
    clock->advance(300ms);
    ASSERT_TRUE(main.runUntil([&] { return currentState("fr") == State::downloading(0.7); }));

    auto second = installFor("fr_FR");
    auto secondReader = download("fr-FR");
    ASSERT_TRUE(main.runUntil([&] { return second->installs == 1; }));
    settle();
    EXPECT_EQ(currentState("fr"), State::downloading(0.0));

    // The first one's outcome is dropped, whatever it is.
    first->finished.fail(std::make_exception_ptr(std::runtime_error("disk full")));
    ASSERT_TRUE(main.runUntil([&] { return firstReader->ended; }));
    EXPECT_TRUE(firstReader->endedWith(typeid(runtime::CancellationError)));
    EXPECT_EQ(currentState("fr"), State::downloading(0.0));
    EXPECT_EQ(main.run(catalog->counters()).droppedLateDownloadCompletions, 1);

    second->finished.fail(std::make_exception_ptr(std::runtime_error("network")));
    ASSERT_TRUE(main.runUntil([&] { return secondReader->ended; }));
    EXPECT_TRUE(secondReader->endedWith(typeid(std::runtime_error)));
    EXPECT_EQ(currentState("fr"), State::failed());
}

TEST_F(LanguageDownloadTest, ForgettingThenCancellingRestoresTheBuiltState)
{
    auto request = installFor("fr_FR");
    std::shared_ptr<Stream> stream;
    auto reader = download("fr", &stream);
    ASSERT_TRUE(main.runUntil([&] { return request->installs == 1; }));

    main.run(catalog->cancelSourceDownload({"fr"}));
    EXPECT_EQ(currentState("fr"), State::downloadable());
    stream->cancel();
    ASSERT_TRUE(main.runUntil([&] { return reader->ended; }));
    settle();
    EXPECT_EQ(currentState("fr"), State::downloadable());
    EXPECT_EQ(main.run(catalog->counters()).droppedLateDownloadCompletions, 1);
}

TEST_F(LanguageDownloadTest, CancellingWithoutForgettingLeavesTheLanguageFailed)
{
    auto request = installFor("fr_FR");
    std::shared_ptr<Stream> stream;
    auto reader = download("fr", &stream);
    ASSERT_TRUE(main.runUntil([&] { return request->installs == 1; }));
    stream->cancel();
    ASSERT_TRUE(main.runUntil([&] { return currentState("fr") == State::failed(); }));

    // Forgetting keeps a failure; a new download clears it.
    main.run(catalog->cancelSourceDownload({"fr"}));
    EXPECT_EQ(currentState("fr"), State::failed());
    auto retry = installFor("fr_FR");
    download("fr");
    ASSERT_TRUE(main.runUntil([&] { return retry->installs == 1; }));
    EXPECT_EQ(currentState("fr"), State::downloading(0.0));
}

TEST_F(LanguageDownloadTest, AFailedInstallationRequestLeavesTheLanguageFailed)
{
    auto reader = download("fr");  // no request scripted: asking for one throws
    ASSERT_TRUE(main.runUntil([&] { return reader->ended; }));
    EXPECT_TRUE(reader->endedWith(typeid(std::runtime_error)));
    EXPECT_EQ(currentState("fr"), State::failed());
    EXPECT_EQ(currentState("zh-Hant"), State::downloadable());
}

}  // namespace
}  // namespace velmora::core
