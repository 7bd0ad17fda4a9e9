#include "updates/driver/package_update_installer.hpp"

#include "platform/process/process_pipeline.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>

namespace velmora::updates {

namespace packages = platform::packages;
namespace flags = platform::packages::transaction_flags;

const char* UpdateInstallError::what() const noexcept { return toString(code_).data(); }

std::optional<UpdateFailureCode> classifyPackageFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UpdateInstallError& e) {
        return e.code();
    } catch (const runtime::CancellationError&) {
        return std::nullopt;
    } catch (const packages::PackageInstallError& e) {
        if (e.code() == packages::PackageInstallErrorCode::serviceUnavailable)
            return UpdateFailureCode::installLocationNotWritable;
        if (e.code() == packages::PackageInstallErrorCode::notAuthorized)
            return std::nullopt;
        if (!e.serviceError())
            return UpdateFailureCode::installFailed;
        const auto name = packages::packageKitErrorName(*e.serviceError());
        const auto among = [name](auto names) {
            for (std::string_view n : names)
                if (n == name)
                    return true;
            return false;
        };
        if (among(std::array{"not-authorized", "transaction-cancelled"}))
            return std::nullopt;
        if (among(std::array{"no-network", "package-download-failed", "repo-not-available", "cannot-fetch-sources",
                             "no-more-mirrors-to-try"}))
            return UpdateFailureCode::downloadFailed;
        if (among(std::array{"gpg-failure", "bad-gpg-signature", "missing-gpg-signature",
                             "cannot-install-repo-unsigned", "cannot-update-repo-unsigned"}))
            return UpdateFailureCode::signatureMismatch;
        if (among(std::array{"package-corrupt", "invalid-package-file"}))
            return UpdateFailureCode::contentTampered;
        return UpdateFailureCode::installFailed;
    } catch (...) {
    }
    return UpdateFailureCode::installFailed;
}

namespace {

// Starts dpkg's comparison; its exit completes `result` (0: true). None when it cannot start.
std::unique_ptr<platform::process::ProcessPipeline>
startComparison(const std::string& candidate, const std::string& required, runtime::OneShot<bool>& result)
{
    const platform::process::ProcessCommand command{"/usr/bin/dpkg", {"--compare-versions", candidate, "ge", required}};
    const std::string environment[] = {"LC_ALL=C"};
    try {
        auto dpkg = std::make_unique<platform::process::ProcessPipeline>(
            std::span(&command, 1), std::span(environment),
            [completer = result.completer()](platform::process::ProcessExit exit) {
                completer.complete(exit.succeeded());
            });
        dpkg->closeInput();
        return dpkg;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}  // namespace

runtime::Awaitable<bool> dpkgVersionAtLeast(std::string candidate, std::string required)
{
    runtime::OneShot<bool> result;
    const auto dpkg = startComparison(candidate, required, result);
    if (!dpkg)
        co_return false;
    auto waiting = result.wait();
    co_return co_await std::move(waiting);
}

std::filesystem::path runningExecutablePath()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

packages::PackageTransactions& PackageUpdateInstaller::packages()
{
    if (!options_.packages)
        throw UpdateInstallError(UpdateFailureCode::installLocationNotWritable);
    return *options_.packages;
}

runtime::Awaitable<void> PackageUpdateInstaller::checkOwnership(const UpdateFeedItem& item)
{
    if (options_.executable.empty())
        throw UpdateInstallError(UpdateFailureCode::installLocationNotWritable);
    // Nothing of this installer or the caller is read after the first suspension: the driver that
    // owns both may be gone by then.
    const std::string package = item.debianPackage;
    auto searching = packages().searchFiles(packages::PackageFilter::installed, options_.executable.string());
    const auto owners = co_await std::move(searching);
    for (const auto& owner : owners)
        if (owner.name() == package)
            co_return;
    // A copy not installed from the project's repository cannot be updated here.
    throw UpdateInstallError(UpdateFailureCode::installLocationNotWritable);
}

runtime::Awaitable<std::string> PackageUpdateInstaller::findUpdate(const UpdateFeedItem& item)
{
    // Held here for the whole step: the driver that owns this installer may be destroyed while the
    // repository is asked.
    const auto service = options_.packages;
    const auto versionAtLeast = options_.versionAtLeast;
    const std::string package = item.debianPackage;
    const std::string required = item.debianVersion;
    packages();  // a service is there
    // Each call is made apart from its co_await: GCC 12 mishandles temporaries that live across
    // a suspension.
    auto refreshing = service->refreshCache(false);
    co_await std::move(refreshing);
    auto listing = service->getUpdates(packages::PackageFilter::none);
    const auto updates = co_await std::move(listing);
    for (const auto& update : updates) {
        if (update.name() != package)
            continue;
        // The repository may be behind the feed.
        auto comparing = versionAtLeast(std::string(update.version()), required);
        if (co_await std::move(comparing))
            co_return update.id;
    }
    throw UpdateInstallError(UpdateFailureCode::downloadFailed);
}

namespace {

// Calls off a transaction whose progress stops for longer than the limit; on `main`. Waiting for
// authorisation holds the watch: a person typing a password is not a stall.
struct StallWatch : std::enable_shared_from_this<StallWatch> {
    runtime::Executor main;
    std::shared_ptr<runtime::Clock> clock;
    runtime::BootClock::duration limit{};
    std::shared_ptr<runtime::Alarm> alarm;
    std::function<void()> onStall;
    bool stalled = false;
    bool ended = false;

    void arm()
    {
        if (alarm)
            alarm->cancel();
        alarm = clock->setAlarm(main, clock->now() + limit, [weak = weak_from_this()](std::exception_ptr error) {
            auto self = weak.lock();
            if (!self || error || self->ended || self->stalled)
                return;
            self->stalled = true;
            self->onStall();
        });
    }
    void progressed(const packages::TransactionProgress& progress)
    {
        if (stalled)
            return;
        if (progress.status == packages::transaction_status::waitingForAuth) {
            if (alarm)
                alarm->cancel();
            alarm.reset();
            return;
        }
        arm();
    }
    void end()
    {
        ended = true;
        if (alarm)
            alarm->cancel();
    }
};

}  // namespace

runtime::Awaitable<void> PackageUpdateInstaller::watched(std::uint64_t flags, std::string packageId, Progress progress,
                                                         std::shared_ptr<packages::TransactionCancel> cancel)
{
    packages();  // a service is there
    auto watch = std::make_shared<StallWatch>();
    watch->main = options_.main;
    watch->clock = options_.clock;
    watch->limit = options_.stallLimit;
    // Reports come from the service's thread; the watch and the caller hear them on `main`.
    auto onProgress = [main = options_.main, weak = std::weak_ptr(watch),
                       progress](const packages::TransactionProgress& report) {
        boost::asio::post(main, [weak, progress, report] {
            auto watch = weak.lock();
            if (!watch || watch->ended)
                return;
            watch->progressed(report);
            if (progress)
                progress(report);
        });
    };
    auto transaction = runtime::Task<std::vector<packages::PackageRecord>>::spawn(
        options_.main, [service = options_.packages, flags, packageId, onProgress, cancel] {
            // One id, built outside the braces: GCC 12 miscompiles an initializer list in a coroutine.
            std::vector<std::string> ids(1, packageId);
            return service->updatePackages(flags, std::move(ids), onProgress, cancel);
        });
    if (cancel)
        watch->onStall = [cancel] { cancel->request(); };
    else
        watch->onStall = [transaction] { transaction.cancel(); };
    watch->arm();
    try {
        auto waiting = transaction.value();
        co_await std::move(waiting);
    } catch (...) {
        // A cancel of the caller (a newer cycle's, the driver's end) reaches the transaction too.
        watch->end();
        transaction.cancel();
        if (watch->stalled && runtime::isCancellation(std::current_exception()))
            throw UpdateInstallError(UpdateFailureCode::downloadStalled);
        throw;
    }
    // Ended well, even after a stall's cancel request: the packages are in place.
    watch->end();
}

runtime::Awaitable<void> PackageUpdateInstaller::download(std::string packageId, Progress progress)
{
    // Only downloading changes nothing on the system: a stalled download is abandoned.
    return watched(flags::onlyTrusted | flags::onlyDownload, std::move(packageId), std::move(progress), nullptr);
}

runtime::Awaitable<void> PackageUpdateInstaller::install(std::string packageId, Progress progress,
                                                         std::shared_ptr<packages::TransactionCancel> cancel)
{
    // Another tool may hold the package lock: the install is watched like the download, so it
    // cannot keep "installing" on screen for ever.
    if (!cancel)
        cancel = std::make_shared<packages::TransactionCancel>();
    return watched(flags::onlyTrusted, std::move(packageId), std::move(progress), std::move(cancel));
}

runtime::Awaitable<std::vector<std::string>> PackageUpdateInstaller::simulate(std::string packageId)
{
    std::vector<std::string> request(1, std::move(packageId));
    auto simulating = packages().updatePackages(flags::onlyTrusted | flags::simulate, std::move(request),
                                                packages::PackageTransactions::Progress{}, nullptr);
    const auto changed = co_await std::move(simulating);
    std::vector<std::string> ids;
    for (const auto& record : changed)
        ids.push_back(record.id);
    co_return ids;
}

}  // namespace velmora::updates
