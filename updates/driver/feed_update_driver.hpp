// Finds updates in the project's signed feed: checks the user asks for and, while switched on, one
// background check 60 s after start and every 24 h (boot clock), skipped while the last check is
// under 24 h old. Each check is one cycle under the generation the delegate hands out, reported
// once. With a window presenter, a check the user asked for keeps its cycle open on the offer
// window: installing goes through the package service (download, ready, install) and ends with a
// relaunch; without one, an offer reaches the delegate and ends the cycle. Main thread.
#pragma once

#include "platform/defaults/defaults_entry.hpp"
#include "platform/json/date.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"
#include "updates/driver/package_update_installer.hpp"
#include "updates/driver/update_window.hpp"
#include "updates/feed/update_feed.hpp"
#include "updates/feed/update_feed_client.hpp"
#include "updates/model/update_protocols.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::defaults {
class UserDefaults;
}

namespace velmora::updates {

enum class UpdateActivationFailure { notConfigured, activationFailed };

class FeedUpdateDriver final : public UpdaterDriving,
                               public UpdateWindowActions,
                               public std::enable_shared_from_this<FeedUpdateDriver> {
public:
    static constexpr std::chrono::seconds firstCheckDelay{60};
    static constexpr std::chrono::hours checkInterval{24};
    // The newest "published" time of a feed accepted so far (a Date's seconds).
    static constexpr defaults::DefaultsKey<double> feedPublishedKey{"updateFeedPublished"};

    struct Options {
        runtime::Executor main;
        std::shared_ptr<runtime::Clock> clock;  // the schedule's boot clock
        std::shared_ptr<defaults::UserDefaults> defaults;  // "updateLastCheckTime", feedPublishedKey
        std::function<Date()> now = [] { return Date::now(); };  // the last check's date
        std::string feedURL;  // empty: not configured
        std::string keys;  // hex ed25519 public keys; empty: not configured
        UpdateVersion currentVersion;
        // Makes the fetcher for a configured URL; absent: the real client over the system trust
        // store and the cloud host resolver.
        std::function<std::shared_ptr<UpdateFeedFetching>(const UpdateFeedURL&)> makeFetcher;
        std::function<UpdateSystemFacts()> systemFacts = [] { return readUpdateSystemFacts(); };

        // Installing. Without a presenter the driver only checks.
        std::shared_ptr<UpdateWindowPresenting> windows;
        std::shared_ptr<platform::packages::PackageTransactions> packages;  // absent: no package service
        std::filesystem::path executable;  // read at start
        std::function<runtime::Awaitable<bool>(std::string, std::string)> versionAtLeast = dpkgVersionAtLeast;
        runtime::BootClock::duration stallLimit = PackageUpdateInstaller::defaultStallLimit;
        // After the install: quit and start `executable` again.
        std::function<void(const std::filesystem::path&)> relaunch;
    };

    // Through make_shared only (the schedule and the cycles hold the driver weakly).
    explicit FeedUpdateDriver(Options options);
    ~FeedUpdateDriver() override;

    void setDelegate(std::weak_ptr<UpdaterDrivingDelegate> delegate) override { delegate_ = std::move(delegate); }
    std::shared_ptr<UpdaterDrivingDelegate> delegate() const override { return delegate_.lock(); }
    UpdateVersion currentVersion() const override { return options_.currentVersion; }
    // A feed URL that reads as one and keys are given (unusable keys fail the activation instead).
    bool isConfigured() const override;
    void activate() override;
    void checkForUpdates() override;
    void setAutomaticChecks(bool enabled) override;
    // Ends a cycle whose offer is still open as cancelled with that version.
    void dismissPresentedUpdate() override;

    // The update window's buttons.
    void perform(UpdateWindowAction action) override;

    enum class InstallStep {
        none,
        offered,
        checkingOwner,
        holdingInstall,
        downloading,
        ready,
        holdingReplacement,
        installing,
    };
    InstallStep installStep() const { return step_; }

    bool isActivated() const { return activated_; }
    std::optional<UpdateActivationFailure> activationFailure() const { return activationFailure_; }
    bool automaticChecks() const { return automatic_; }
    bool isCheckInFlight() const { return inFlight_.has_value(); }
    // The item the last offer came from (its package and notes link), for the installer.
    const std::optional<UpdateFeedItem>& offeredItem() const { return offeredItem_; }

    // One check outside the schedule and the delegate's tracking, for the developer tool: the
    // outcome and, on an offer, the item.
    runtime::Awaitable<std::pair<UpdateCheckOutcome, std::optional<UpdateFeedItem>>> checkOnce();

private:
    void startCycle(UpdateCheckKind kind);
    void presentOffer(const UpdateFeedItem& item);
    void show(UpdateWindowStage stage, std::optional<double> fraction = std::nullopt, bool cancellable = true);
    // Each install stage reads top to bottom: held while the delegate prepares it, then run.
    void chooseInstall();
    void proceedInstall();
    void chooseInstallAndRelaunch();
    void proceedReplacement();
    // Ends the open offer's cycle: closes the window and stops the work in hand.
    void endInstall(const UpdateCheckOutcome& outcome);
    void failInstall(const std::exception_ptr& error);
    static bool outcomeUnknown(const std::exception_ptr& error);
    void showOutcomeUnknown();
    // Runs `body` as the install's one piece of work; it hears of a newer cycle by the generation.
    template <class F>
    void work(F body);
    void finishCycle(UpdateCheckGeneration generation, const UpdateCheckOutcome& outcome);
    void scheduleNext(runtime::BootClock::duration after);
    void scheduledCheckDue();
    std::optional<Date> lastCheckTime() const;

    Options options_;
    std::weak_ptr<UpdaterDrivingDelegate> delegate_;
    std::shared_ptr<UpdateFeedFetching> fetcher_;
    std::vector<std::string> keys_;
    bool activated_ = false;
    std::optional<UpdateActivationFailure> activationFailure_;
    bool automatic_ = false;
    std::shared_ptr<runtime::Alarm> schedule_;
    std::optional<UpdateCheckGeneration> inFlight_;
    std::optional<UpdateVersion> activeUpdateVersion_;
    std::optional<UpdateFeedItem> offeredItem_;

    std::unique_ptr<PackageUpdateInstaller> installer_;
    InstallStep step_ = InstallStep::none;
    std::optional<UpdateFeedItem> presented_;
    std::optional<UpdateWindowState> shown_;
    std::optional<UpdateVersion> downloadedVersion_;  // this run's download
    std::string downloadedPackageId_;
    std::shared_ptr<platform::packages::TransactionCancel> installCancel_;  // the running install's
    runtime::Task<void> work_;
};

}  // namespace velmora::updates
