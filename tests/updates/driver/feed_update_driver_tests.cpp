#include "platform/defaults/defaults_entry.hpp"
#include "updates/feed/feed_fixtures.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "runtime/event.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/driver/feed_update_driver.hpp"
#include "updates/driver/update_build_settings.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const UpdateVersion running{120, "1.2.0"};

// Answers each fetch with the next body, or waits for `release` when `hold` is set.
class FakeFetcher final : public UpdateFeedFetching {
public:
    runtime::Awaitable<std::string> fetch() override
    {
        ++fetches;
        if (hold)
            co_await release.wait();
        if (failure)
            throw UpdateFeedError(*failure);
        co_return body;
    }
    std::string body = signedFeed(feedPayload({}));
    std::optional<UpdateFailureCode> failure;
    bool hold = false;
    runtime::Event<> release;
    int fetches = 0;
};

class RecordingDelegate final : public UpdaterDrivingDelegate {
public:
    std::optional<UpdateCheckGeneration> beginCheck(UpdateCheckKind kind) override
    {
        events.push_back(std::string("begin:") + std::string(toString(kind)));
        if (kind == UpdateCheckKind::background && !trackBackground)
            return std::nullopt;
        return UpdateCheckGeneration{++generation};
    }
    void checkDidComplete(const UpdateCheckOutcome& outcome, UpdateCheckGeneration g) override
    {
        events.push_back("complete:" + std::to_string(g.value) + ":" + describe(outcome));
    }
    void userDidMakeChoice(UpdateChoice, const UpdateVersion&, UpdateCheckGeneration) override { }
    void updateWillBePresented(const UpdateVersion& v, UpdateCheckGeneration g) override
    {
        events.push_back("present:" + std::to_string(g.value) + ":" + v.marketingVersion);
    }
    runtime::Awaitable<bool> prepareForInstall(UpdateVersion, UpdateInstallStage) override { co_return true; }

    bool trackBackground = true;
    std::uint64_t generation = 0;
    std::vector<std::string> events;
};

struct DriverTest : ::testing::Test {
    runtime::TestMainThread main;
    TempDir dir;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    Date wallNow{818'553'600};  // 2026-12-10T00:00:00Z, after the fixtures' feeds
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::string> fetchedURLs;

    std::shared_ptr<FeedUpdateDriver> make(std::string url = "https://updates.velmora.example/feed.json",
                                           std::string keys = std::string(feedPublicKeyHex))
    {
        FeedUpdateDriver::Options o;
        o.main = main.executor();
        o.clock = clock;
        o.defaults = defaults;
        o.now = [this] { return wallNow; };
        o.feedURL = std::move(url);
        o.keys = std::move(keys);
        o.currentVersion = running;
        o.makeFetcher = [this](const UpdateFeedURL& u) {
            fetchedURLs.push_back(u.host + u.path);
            return fetcher;
        };
        o.systemFacts = [] { return UpdateSystemFacts{"12", "amd64"}; };
        auto driver = std::make_shared<FeedUpdateDriver>(std::move(o));
        driver->setDelegate(delegate);
        return driver;
    }
    void settle()
    {
        main.context().poll();
        main.context().restart();
    }
    void advance(std::chrono::seconds d)
    {
        settle();
        clock->advance(d);
        wallNow = wallNow.adding(static_cast<double>(d.count()));
        settle();
    }
};

TEST_F(DriverTest, WithoutFeedOrKeysNothingIsSentAndAUserCheckSaysItIsNotConfigured)
{
    for (auto [url, keys] : {std::pair<std::string, std::string>{"", std::string(feedPublicKeyHex)},
                             {"https://updates.velmora.example/feed.json", ""},
                             {"", ""}}) {
        delegate->events.clear();
        auto driver = make(url, keys);
        EXPECT_FALSE(driver->isConfigured());
        driver->checkForUpdates();  // before activation: nothing at all
        EXPECT_TRUE(delegate->events.empty());
        driver->activate();
        EXPECT_FALSE(driver->isActivated());
        EXPECT_EQ(driver->activationFailure(), UpdateActivationFailure::notConfigured);
        driver->setAutomaticChecks(true);
        advance(60s);
        advance(std::chrono::hours(24));
        driver->checkForUpdates();
        settle();
        EXPECT_EQ(delegate->events,
                  (std::vector<std::string>{"begin:interactive",
                                            "complete:" + std::to_string(delegate->generation) +
                                                ":failed(check, notConfigured)"}));
        const auto [outcome, item] = main.run(driver->checkOnce());
        EXPECT_EQ(describe(outcome), "failed(check, notConfigured)");
    }
    EXPECT_EQ(fetcher->fetches, 0);
    EXPECT_TRUE(fetchedURLs.empty());
}

TEST_F(DriverTest, ABuildWithoutSettingsIsNotConfigured)
{
    // The project publishes no feed yet; a distribution sets both at configure time.
    auto driver = make(std::string(buildUpdateFeedURL()), std::string(buildUpdateKeys()));
    driver->activate();
    if (buildUpdateFeedURL().empty() || buildUpdateKeys().empty()) {
        EXPECT_EQ(driver->activationFailure(), UpdateActivationFailure::notConfigured);
    } else {
        EXPECT_TRUE(driver->isActivated());
    }
}

TEST_F(DriverTest, UnusableKeysConfigureNothing)
{
    // Malformed, and the neutral point, with which a signature made without a secret verifies.
    for (std::string keys : {std::string("abcd"), "01" + std::string(62, '0')}) {
        SCOPED_TRACE(keys);
        delegate->events.clear();
        auto driver = make("https://updates.velmora.example/feed.json", keys);
        EXPECT_FALSE(driver->isConfigured());
        driver->activate();
        EXPECT_FALSE(driver->isActivated());
        EXPECT_EQ(driver->activationFailure(), UpdateActivationFailure::notConfigured);
        driver->checkForUpdates();
        EXPECT_EQ(delegate->events.back(),
                  "complete:" + std::to_string(delegate->generation) + ":failed(check, notConfigured)");
    }
    EXPECT_EQ(fetcher->fetches, 0);
}

TEST_F(DriverTest, AUserCheckIsOneCycleUnderItsGeneration)
{
    auto driver = make();
    driver->activate();
    ASSERT_TRUE(driver->isActivated());
    EXPECT_EQ(fetchedURLs, std::vector<std::string>{"updates.velmora.example/feed.json"});

    struct Case {
        std::string body;
        std::optional<UpdateFailureCode> failure;
        std::vector<std::string> events;  // after begin, with generation N
    };
    const Case cases[] = {
        {signedFeed(feedPayload({feedItem(130, "1.3.0", ",\"notesURL\":\"https://velmora.example/n\"")})),
         {},
         {"present:N:1.3.0", "complete:N:updateAvailable(1.3.0 build 130)"}},
        {signedFeed(feedPayload({feedItem(120, "1.2.0")})), {}, {"complete:N:upToDate"}},
        {signedFeed(feedPayload({feedItem(100, "1.0.0")})), {}, {"complete:N:upToDate"}},
        {signedFeed(feedPayload({feedItem(130, "1.3.0", ",\"maximumDebian\":\"11\"")})),
         {},
         {"complete:N:incompatible(systemTooNew)"}},
        {signedFeed(feedPayload({feedItem(130, "1.3.0")}), otherSecretKeyPem),
         {},
         {"complete:N:failed(verify, publisherIdentityMismatch)"}},
        {"", UpdateFailureCode::insecureTransport, {"complete:N:failed(check, insecureTransport)"}},
    };
    for (const auto& c : cases) {
        delegate->events.clear();
        fetcher->body = c.body;
        fetcher->failure = c.failure;
        driver->checkForUpdates();
        EXPECT_TRUE(driver->isCheckInFlight());
        settle();
        EXPECT_FALSE(driver->isCheckInFlight());
        std::vector<std::string> expected{"begin:interactive"};
        for (auto event : c.events)
            expected.push_back(event.replace(event.find('N'), 1, std::to_string(delegate->generation)));
        EXPECT_EQ(delegate->events, expected);
    }
    EXPECT_EQ(driver->offeredItem()->notesURL, "https://velmora.example/n");
}

TEST_F(DriverTest, OneCheckAtATime)
{
    auto driver = make();
    driver->activate();
    fetcher->hold = true;
    driver->checkForUpdates();
    settle();
    driver->checkForUpdates();
    settle();
    EXPECT_EQ(fetcher->fetches, 1);
    fetcher->release.set();
    settle();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"begin:interactive", "complete:1:upToDate"}));
}

TEST_F(DriverTest, TheScheduleChecksAfter60SecondsThenDailyUnlessARecentCheckRan)
{
    auto driver = make();
    driver->activate();
    advance(3600s);  // off until switched on
    EXPECT_EQ(fetcher->fetches, 0);

    driver->setAutomaticChecks(true);
    advance(59s);
    EXPECT_EQ(fetcher->fetches, 0);
    advance(1s);
    EXPECT_EQ(fetcher->fetches, 1);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"begin:background", "complete:1:upToDate"}));
    EXPECT_EQ(defaults->number("updateLastCheckTime"), wallNow.secondsSinceReference);

    // A user check 12 hours later moves the last check: the next scheduled one is skipped.
    advance(std::chrono::hours(12));
    driver->checkForUpdates();
    settle();
    advance(std::chrono::hours(12));
    EXPECT_EQ(fetcher->fetches, 2);
    advance(std::chrono::hours(24));
    EXPECT_EQ(fetcher->fetches, 3);

    driver->setAutomaticChecks(false);
    advance(std::chrono::hours(72));
    EXPECT_EQ(fetcher->fetches, 3);
}

TEST_F(DriverTest, AnUntrackedBackgroundCheckSendsNothing)
{
    delegate->trackBackground = false;
    auto driver = make();
    driver->activate();
    driver->setAutomaticChecks(true);
    advance(60s);
    advance(std::chrono::hours(24));
    EXPECT_EQ(fetcher->fetches, 0);
    EXPECT_EQ(defaults->value("updateLastCheckTime"), std::nullopt);
}

TEST_F(DriverTest, AFeedOlderThanTheNewestAcceptedIsRefusedAsAReplay)
{
    auto driver = make();
    driver->activate();
    const auto feed = [](std::string_view published) {
        return signedFeed(feedPayload({feedItem(130, "1.3.0")}, published));
    };
    struct Case {
        const char* name;
        std::string body;
        std::string outcome;
    };
    const Case cases[] = {
        {"the first feed", feed("2026-12-01T09:00:00Z"), "updateAvailable(1.3.0 build 130)"},
        {"the same feed again", feed("2026-12-01T09:00:00Z"), "updateAvailable(1.3.0 build 130)"},
        {"a newer feed", feed("2026-12-02T09:00:00Z"), "updateAvailable(1.3.0 build 130)"},
        {"the first feed replayed", feed("2026-12-01T09:00:00Z"), "failed(verify, feedReplayed)"},
        {"a second older", feed("2026-12-02T08:59:59Z"), "failed(verify, feedReplayed)"},
        {"signed without the time", signedFeed("{\"items\":[]}"), "failed(check, feedMalformed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->events.clear();
        fetcher->body = c.body;
        driver->checkForUpdates();
        settle();
        ASSERT_FALSE(delegate->events.empty());
        EXPECT_EQ(delegate->events.back(), "complete:" + std::to_string(delegate->generation) + ":" + c.outcome);
    }
    // The newest accepted stays, for the next start.
    EXPECT_EQ(defaults::readEntry(*defaults, FeedUpdateDriver::feedPublishedKey).value(),
              parseISO8601("2026-12-02T09:00:00Z")->secondsSinceReference);
}

TEST_F(DriverTest, AFeedDatedMoreThanADayAheadOfTheClockIsRefusedAndItsTimeNeverKept)
{
    auto driver = make();
    driver->activate();
    const auto feed = [](std::string_view published) {
        return signedFeed(feedPayload({feedItem(130, "1.3.0")}, published));
    };
    const auto newest = [&] { return defaults->value(FeedUpdateDriver::feedPublishedKey.name); };
    // The outcome of one check, without its generation.
    const auto check = [&](const std::string& body) {
        delegate->events.clear();
        fetcher->body = body;
        driver->checkForUpdates();
        settle();
        const std::string prefix = "complete:" + std::to_string(delegate->generation) + ":";
        if (delegate->events.empty() || !delegate->events.back().starts_with(prefix))
            return std::string("(no outcome)");
        return delegate->events.back().substr(prefix.size());
    };
    const std::string offered = "updateAvailable(1.3.0 build 130)";
    const std::string refused = "failed(verify, feedReplayed)";

    // The clock reads 2026-12-10T00:00:00Z.
    for (std::string_view future : {"9999-12-31T23:59:59Z", "2038-01-19T03:14:08Z", "2026-12-11T00:00:01Z"}) {
        SCOPED_TRACE(future);
        EXPECT_EQ(check(feed(future)), refused);
        EXPECT_EQ(newest(), std::nullopt);
    }
    // Honest feeds after it are taken; a day ahead is still a clock set a little wrong.
    EXPECT_EQ(check(feed("2026-12-09T09:00:00Z")), offered);
    EXPECT_EQ(check(feed("2026-12-11T00:00:00Z")), offered);
    EXPECT_EQ(defaults::readEntry(*defaults, FeedUpdateDriver::feedPublishedKey).value(),
              parseISO8601("2026-12-11T00:00:00Z")->secondsSinceReference);

    // A newest time kept beyond the clock's day (by an earlier build) is not trusted.
    ASSERT_TRUE(defaults::DefaultsEntry<double>(*defaults, FeedUpdateDriver::feedPublishedKey)
                    .write(parseISO8601("9999-12-31T23:59:59Z")->secondsSinceReference));
    EXPECT_EQ(check(feed("2026-12-09T09:00:00Z")), offered);
    EXPECT_EQ(defaults::readEntry(*defaults, FeedUpdateDriver::feedPublishedKey).value(),
              parseISO8601("2026-12-09T09:00:00Z")->secondsSinceReference);
}

// A package service whose update list arrives only when the test releases it, cancelled or not,
// as a reply already on its way does.
class HeldPackages final : public platform::packages::PackageTransactions {
public:
    using Record = platform::packages::PackageRecord;
    runtime::Awaitable<std::vector<Record>> searchFiles(platform::packages::PackageFilter, std::string) override
    {
        co_return std::vector<Record>{{1, "velmora;1.2.0-1;amd64;installed"}};
    }
    runtime::Awaitable<void> refreshCache(bool) override { co_return; }
    runtime::Awaitable<std::vector<Record>> getUpdates(platform::packages::PackageFilter) override
    {
        ++listings;
        co_await release.waitUncancellable();
        co_return std::vector<Record>{{2, "velmora;1.3.0-1;amd64;velmora-stable"}};
    }
    runtime::Awaitable<std::vector<Record>>
    updatePackages(std::uint64_t, std::vector<std::string>, Progress,
                   std::shared_ptr<platform::packages::TransactionCancel>) override
    {
        co_return std::vector<Record>{};
    }
    int listings = 0;
    runtime::Event<> release;
};

class OpenWindows final : public UpdateWindowPresenting {
public:
    void setActions(std::weak_ptr<UpdateWindowActions> a) override { actions = std::move(a); }
    void show(const UpdateWindowState& state) override { shown.push_back(state.stage); }
    void close() override { }
    std::weak_ptr<UpdateWindowActions> actions;
    std::vector<UpdateWindowStage> shown;
};

TEST_F(DriverTest, ADriverDestroyedWhileTheRepositoryIsAskedLeavesTheAskingWorkWhole)
{
    auto packages = std::make_shared<HeldPackages>();
    auto windows = std::make_shared<OpenWindows>();
    // The comparison the install step makes after the update list arrived: its state is the
    // driver's option, which must outlive the driver for as long as the step runs.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto compared = std::make_shared<int>(0);
    FeedUpdateDriver::Options o;
    o.main = main.executor();
    o.clock = clock;
    o.defaults = defaults;
    o.now = [this] { return wallNow; };
    o.feedURL = "https://updates.velmora.example/feed.json";
    o.keys = std::string(feedPublicKeyHex);
    o.currentVersion = running;
    o.makeFetcher = [this](const UpdateFeedURL&) { return fetcher; };
    o.systemFacts = [] { return UpdateSystemFacts{"12", "amd64"}; };
    o.windows = windows;
    o.packages = packages;
    o.executable = "/usr/bin/velmora";
    o.versionAtLeast = [token = std::move(token), compared](std::string, std::string) -> runtime::Awaitable<bool> {
        ++*compared;
        co_return true;
    };
    auto driver = std::make_shared<FeedUpdateDriver>(std::move(o));
    driver->setDelegate(delegate);
    driver->activate();
    fetcher->body = signedFeed(feedPayload({feedItem(130, "1.3.0")}));
    driver->checkForUpdates();
    settle();
    ASSERT_EQ(windows->shown, std::vector<UpdateWindowStage>{UpdateWindowStage::offer});
    driver->perform(UpdateWindowAction::install);
    ASSERT_TRUE(main.runUntil([&] { return packages->listings == 1; }));
    settle();

    driver.reset();
    EXPECT_FALSE(watch.expired()) << "the step still holds what it will call";
    packages->release.set();
    settle();
    // The list arrived after the driver went: the step, cancelled with it, ended at its next
    // suspension without reading the driver, and let its copies go.
    EXPECT_LE(*compared, 1);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::updates
