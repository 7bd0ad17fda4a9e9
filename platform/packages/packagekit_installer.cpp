#include "platform/packages/packagekit_installer.hpp"
#include "platform/packages/packagekit_transactions.hpp"

#include "runtime/one_shot.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::platform::packages {

namespace {

constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";

// PackageKit's enumerations, as its D-Bus interface carries them (filters as bitfields).
constexpr std::uint64_t filterNone = 1u << 1;
constexpr std::uint64_t filterInstalled = 1u << 2;
constexpr std::uint64_t filterNotInstalled = 1u << 3;
constexpr std::uint32_t infoInstalled = 1;
constexpr std::uint32_t infoAvailable = 2;
constexpr std::uint32_t exitSuccess = 1;
constexpr std::uint32_t exitCancelled = 3;
constexpr std::uint32_t errorPackageNotFound = 8;
constexpr std::uint32_t errorAlreadyInstalled = 9;
constexpr std::uint32_t errorTransactionCancelled = 17;
constexpr std::uint32_t errorAllAlreadyInstalled = 41;
constexpr std::uint32_t errorNotAuthorized = 48;
constexpr std::uint32_t percentageUnknown = 101;

// What one transaction may collect: more than a whole distribution's updates, and package ids far
// longer than PackageKit writes ("name;version;arch;data").
constexpr std::size_t maximumPackages = 20000;
constexpr std::size_t maximumPackageIdLength = 1024;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct ErrorGuard {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd_bus_error_free(&error); }
};

struct MessageGuard {
    sd_bus_message* message = nullptr;
    ~MessageGuard() { sd_bus_message_unref(message); }
};

[[noreturn]] void fail(PackageInstallErrorCode code, std::optional<std::uint32_t> serviceError = {})
{
    throw PackageInstallError(code, serviceError);
}

std::uint64_t filterBits(PackageFilter filter)
{
    switch (filter) {
    case PackageFilter::installed: return filterInstalled;
    case PackageFilter::notInstalled: return filterNotInstalled;
    case PackageFilter::none: break;
    }
    return filterNone;
}

// Appends a method's arguments to its call message.
using Arguments = std::function<int(sd_bus_message*)>;

Arguments flagsAndStrings(std::uint64_t flags, std::vector<std::string> strings)
{
    return [flags, strings = std::move(strings)](sd_bus_message* m) {
        int status = sd_bus_message_append(m, "t", flags);
        if (status >= 0)
            status = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");
        for (const auto& s : strings)
            if (status >= 0)
                status = sd_bus_message_append(m, "s", s.c_str());
        if (status >= 0)
            status = sd_bus_message_close_container(m);
        return status;
    };
}

PackageInstallErrorCode codeForCallError(const sd_bus_error& error)
{
    const char* name = error.name != nullptr ? error.name : "";
    if (std::strcmp(name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
        std::strcmp(name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0 || std::strcmp(name, SD_BUS_ERROR_NO_REPLY) == 0 ||
        std::strcmp(name, SD_BUS_ERROR_DISCONNECTED) == 0)
        return PackageInstallErrorCode::serviceUnavailable;
    if (std::strstr(name, "NotAuthorized") != nullptr || std::strstr(name, "RefusedByPolicy") != nullptr ||
        std::strcmp(name, SD_BUS_ERROR_ACCESS_DENIED) == 0)
        return PackageInstallErrorCode::notAuthorized;
    return PackageInstallErrorCode::transactionFailed;
}

// What one transaction reported through its signals.
struct TransactionOutcome {
    bool finished = false;
    bool overflowed = false;  // more packages than a transaction may report
    std::uint32_t exit = 0;
    std::optional<std::uint32_t> errorCode;
    std::vector<PackageRecord> packages;
    // Either kind of listener: the fraction alone (language installs), or every report.
    PackageInstaller::Progress progress;
    PackageTransactions::Progress activity;
    TransactionProgress state;

    void report()
    {
        if (activity)
            activity(state);
    }
};

int onPackage(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* outcome = static_cast<TransactionOutcome*>(userdata);
    std::uint32_t info = 0;
    const char* id = nullptr;
    const char* summary = nullptr;
    if (sd_bus_message_read(message, "uss", &info, &id, &summary) < 0 || id == nullptr)
        return 0;
    if (outcome->packages.size() >= maximumPackages || std::strlen(id) > maximumPackageIdLength) {
        outcome->overflowed = true;
        return 0;
    }
    outcome->packages.push_back({info & 0xffffu, id});  // the high bits carry a severity
    return 0;
}

int onErrorCode(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* outcome = static_cast<TransactionOutcome*>(userdata);
    std::uint32_t code = 0;
    const char* details = nullptr;  // may name paths: not kept
    if (sd_bus_message_read(message, "us", &code, &details) >= 0)
        outcome->errorCode = code;
    return 0;
}

int onFinished(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* outcome = static_cast<TransactionOutcome*>(userdata);
    std::uint32_t exit = 0;
    std::uint32_t runtime = 0;
    if (sd_bus_message_read(message, "uu", &exit, &runtime) >= 0) {
        outcome->exit = exit;
        outcome->finished = true;
    }
    return 0;
}

int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* outcome = static_cast<TransactionOutcome*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || interface == nullptr ||
        std::strcmp(interface, transactionInterface) != 0)
        return 0;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0)
        return 0;
    // One report for the whole signal: a change of Status or Percentage is progress, AllowCancel
    // rides along.
    const auto before = outcome->state;
    while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0)
            return 0;
        if (name != nullptr && std::strcmp(name, "Percentage") == 0) {
            std::uint32_t percentage = percentageUnknown;
            if (sd_bus_message_read(message, "v", "u", &percentage) < 0)
                return 0;
            outcome->state.fraction = percentage <= 100 ? std::optional(percentage / 100.0) : std::nullopt;
            if (percentage <= 100 && outcome->progress)
                outcome->progress(percentage / 100.0);
        } else if (name != nullptr && std::strcmp(name, "Status") == 0) {
            std::uint32_t status = 0;
            if (sd_bus_message_read(message, "v", "u", &status) < 0)
                return 0;
            outcome->state.status = status;
        } else if (name != nullptr && std::strcmp(name, "AllowCancel") == 0) {
            int allow = 1;
            if (sd_bus_message_read(message, "v", "b", &allow) < 0)
                return 0;
            outcome->state.allowCancel = allow != 0;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        sd_bus_message_exit_container(message);
    }
    if (outcome->state != before)
        outcome->report();
    return 0;
}

// ItemProgress(id, status, percentage): a package's own progress, reported even while the
// transaction's Percentage stays unknown.
int onItemProgress(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* outcome = static_cast<TransactionOutcome*>(userdata);
    const char* id = nullptr;
    std::uint32_t status = 0;
    std::uint32_t percentage = 0;
    if (sd_bus_message_read(message, "suu", &id, &status, &percentage) >= 0)
        outcome->report();
    return 0;
}

}  // namespace

struct PackageKitInstaller::Job {
    Options options;
    std::function<std::vector<PackageRecord>(Job&)> body;
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> done{false};
    runtime::OneShot<std::vector<PackageRecord>> result;
    std::thread thread;

    void run()
    {
        try {
            result.complete(body(*this));
        } catch (...) {
            result.fail(std::current_exception());
        }
        done = true;
    }

    Bus connect()
    {
        sd_bus* raw = nullptr;
        int status = 0;
        if (options.busAddress) {
            status = sd_bus_new(&raw);
            if (status >= 0)
                status = sd_bus_set_address(raw, options.busAddress->c_str());
            if (status >= 0)
                status = sd_bus_set_bus_client(raw, 1);
            if (status >= 0)
                status = sd_bus_start(raw);
        } else {
            status = sd_bus_open_system(&raw);
        }
        Bus bus(raw);
        if (status < 0)
            fail(PackageInstallErrorCode::serviceUnavailable);
        return bus;
    }

    struct Created {
        std::string path;
        std::string sender;  // the service's unique name, which alone may speak for the transaction
    };

    Created createTransaction(sd_bus* bus)
    {
        ErrorGuard error;
        MessageGuard reply;
        if (sd_bus_call_method(bus, service, "/org/freedesktop/PackageKit", service, "CreateTransaction", &error.error,
                               &reply.message, "") < 0)
            fail(codeForCallError(error.error));
        const char* path = nullptr;
        const char* sender = sd_bus_message_get_sender(reply.message);
        if (sd_bus_message_read(reply.message, "o", &path) < 0 || path == nullptr || sender == nullptr ||
            sender[0] != ':')
            fail(PackageInstallErrorCode::transactionFailed);
        return {path, sender};
    }

    // Calls `method` on a new transaction and follows its signals until it finishes.
    // A TransactionCancel, when given, is followed instead of the caller's cancellation alone.
    TransactionOutcome runTransaction(sd_bus* bus, const char* method, const Arguments& arguments, Progress onProgress,
                                      PackageTransactions::Progress activity = {},
                                      const std::shared_ptr<TransactionCancel>& softCancel = nullptr)
    {
        const auto [path, sender] = createTransaction(bus);
        TransactionOutcome outcome;
        outcome.progress = std::move(onProgress);
        outcome.activity = std::move(activity);
        Slot slots[5];
        const std::pair<const char*, sd_bus_message_handler_t> signals[] = {{"Package", onPackage},
                                                                            {"ErrorCode", onErrorCode},
                                                                            {"Finished", onFinished},
                                                                            {"ItemProgress", onItemProgress}};
        for (size_t i = 0; i < 4; ++i) {
            sd_bus_slot* slot = nullptr;
            // The transaction's path is public: any program on the bus could send its signals, so
            // only the service that created it is heard.
            if (sd_bus_match_signal(bus, &slot, sender.c_str(), path.c_str(), transactionInterface, signals[i].first,
                                    signals[i].second, &outcome) < 0)
                fail(PackageInstallErrorCode::transactionFailed);
            slots[i].reset(slot);
        }
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus, &slot, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", onPropertiesChanged, &outcome) < 0)
            fail(PackageInstallErrorCode::transactionFailed);
        slots[4].reset(slot);

        {
            // Lets polkit ask the user; a service that does not know the hint ignores it.
            ErrorGuard error;
            sd_bus_call_method(bus, service, path.c_str(), transactionInterface, "SetHints", &error.error, nullptr,
                               "as", 1, "interactive=true");
        }
        {
            MessageGuard call;
            ErrorGuard error;
            if (sd_bus_message_new_method_call(bus, &call.message, service, path.c_str(), transactionInterface,
                                               method) < 0 ||
                arguments(call.message) < 0)
                fail(PackageInstallErrorCode::transactionFailed);
            if (sd_bus_call(bus, call.message, 0, &error.error, nullptr) < 0)
                fail(codeForCallError(error.error));
        }

        bool cancelSent = false;
        bool softCancelSent = false;
        auto giveUpAt = std::chrono::steady_clock::time_point::max();
        auto outcomeDueAt = std::chrono::steady_clock::time_point::max();
        const auto sendCancel = [&] {
            // A refused Cancel (PackageKit's answer while it changes the system) changes nothing
            // here: the transaction's end still tells what happened.
            ErrorGuard cancelError;
            sd_bus_call_method(bus, service, path.c_str(), transactionInterface, "Cancel", &cancelError.error, nullptr,
                               "");
        };
        while (!outcome.finished) {
            if (softCancel && softCancel->requested() && !softCancelSent) {
                sendCancel();
                softCancelSent = true;
                outcomeDueAt = std::chrono::steady_clock::now() + options.outcomeDeadline;
            }
            if (cancelRequested && !cancelSent) {
                if (!softCancelSent)
                    sendCancel();
                cancelSent = true;
                giveUpAt = std::chrono::steady_clock::now() + options.cancelGrace;
            }
            if (std::chrono::steady_clock::now() > giveUpAt)
                throw runtime::CancellationError{};
            if (std::chrono::steady_clock::now() > outcomeDueAt)
                fail(PackageInstallErrorCode::outcomeUnknown);
            int processed = sd_bus_process(bus, nullptr);
            if (processed < 0)
                fail(PackageInstallErrorCode::serviceUnavailable);
            if (processed == 0 && sd_bus_wait(bus, 200'000) < 0)
                fail(PackageInstallErrorCode::serviceUnavailable);
        }
        return outcome;
    }

    // Success returns; the service's own error code travels with the failure.
    void checkOutcome(const TransactionOutcome& outcome, bool alreadyInstalledIsSuccess = false)
    {
        if (outcome.overflowed)
            fail(PackageInstallErrorCode::transactionFailed);
        if (outcome.exit == exitSuccess)
            return;
        if (outcome.exit == exitCancelled || outcome.errorCode == errorTransactionCancelled || cancelRequested)
            throw runtime::CancellationError{};
        if (alreadyInstalledIsSuccess &&
            (outcome.errorCode == errorAlreadyInstalled || outcome.errorCode == errorAllAlreadyInstalled))
            return;
        if (outcome.errorCode == errorPackageNotFound)
            fail(PackageInstallErrorCode::packageNotFound, outcome.errorCode);
        if (outcome.errorCode == errorNotAuthorized)
            fail(PackageInstallErrorCode::notAuthorized, outcome.errorCode);
        fail(PackageInstallErrorCode::transactionFailed, outcome.errorCode);
    }

    std::vector<PackageRecord> transaction(const char* method, const Arguments& arguments,
                                           PackageTransactions::Progress activity = {},
                                           const std::shared_ptr<TransactionCancel>& softCancel = nullptr)
    {
        Bus bus = connect();
        auto outcome = runTransaction(bus.get(), method, arguments, {}, std::move(activity), softCancel);
        // A transaction that ended as installed despite a cancel request is a success.
        checkOutcome(outcome);
        return std::move(outcome.packages);
    }

    void installPackage(const std::string& package, const Progress& progress)
    {
        Bus bus = connect();
        const auto resolved = runTransaction(bus.get(), "Resolve", flagsAndStrings(filterNone, {package}), {});
        checkOutcome(resolved, true);
        const auto& found = resolved.packages;
        if (std::any_of(found.begin(), found.end(), [](const auto& p) { return p.info == infoInstalled; })) {
            if (progress)
                progress(1.0);
            return;
        }
        const auto available =
            std::find_if(found.begin(), found.end(), [](const auto& p) { return p.info == infoAvailable; });
        if (available == found.end())
            fail(PackageInstallErrorCode::packageNotFound);
        if (cancelRequested)
            throw runtime::CancellationError{};
        checkOutcome(runTransaction(bus.get(), "InstallPackages",
                                    flagsAndStrings(transaction_flags::onlyTrusted, {available->id}), progress),
                     true);
    }
};

class PackageKitInstaller::Runner {
public:
    explicit Runner(Options options) : options_(std::move(options)) { }

    ~Runner()
    {
        std::vector<std::shared_ptr<Job>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) {
            job->cancelRequested = true;
            if (job->thread.joinable())
                job->thread.join();
        }
    }

    runtime::Awaitable<std::vector<PackageRecord>> run(std::function<std::vector<PackageRecord>(Job&)> body)
    {
        auto job = std::make_shared<Job>();
        job->options = options_;
        job->body = std::move(body);
        {
            std::lock_guard lock(mutex_);
            // Finished jobs' threads have ended; join them here rather than keep them.
            for (auto it = jobs_.begin(); it != jobs_.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = jobs_.erase(it);
                } else {
                    ++it;
                }
            }
            jobs_.push_back(job);
            job->thread = std::thread([job] { job->run(); });
        }
        try {
            co_return co_await job->result.wait();
        } catch (...) {
            // A cancelled caller cancels the transaction; the thread winds it down on its own.
            job->cancelRequested = true;
            throw;
        }
    }

private:
    Options options_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

PackageKitInstaller::PackageKitInstaller() : PackageKitInstaller(Options{}) { }

PackageKitInstaller::PackageKitInstaller(Options options) : runner_(std::make_shared<Runner>(std::move(options))) { }

PackageKitInstaller::~PackageKitInstaller() = default;

namespace {

runtime::Awaitable<void> discard(runtime::Awaitable<std::vector<PackageRecord>> transaction)
{
    co_await std::move(transaction);
}

}  // namespace

// The bodies are handed over outside any coroutine: GCC 12 frees a lambda temporary twice when it
// is built inside a co_await expression.
runtime::Awaitable<void> PackageKitInstaller::install(std::string package, Progress progress)
{
    return discard(runner_->run([package = std::move(package), progress = std::move(progress)](Job& job) {
        job.installPackage(package, progress);
        return std::vector<PackageRecord>{};
    }));
}

PackageKitTransactions::PackageKitTransactions() : PackageKitTransactions(Options{}) { }

PackageKitTransactions::PackageKitTransactions(Options options)
    : runner_(std::make_shared<PackageKitInstaller::Runner>(std::move(options)))
{
}

PackageKitTransactions::~PackageKitTransactions() = default;

runtime::Awaitable<std::vector<PackageRecord>> PackageKitTransactions::searchFiles(PackageFilter filter,
                                                                                   std::string path)
{
    return runner_->run([filter, path = std::move(path)](PackageKitInstaller::Job& job) {
        return job.transaction("SearchFiles", flagsAndStrings(filterBits(filter), {path}));
    });
}

runtime::Awaitable<void> PackageKitTransactions::refreshCache(bool force)
{
    return discard(runner_->run([force](PackageKitInstaller::Job& job) {
        return job.transaction("RefreshCache",
                               [force](sd_bus_message* m) { return sd_bus_message_append(m, "b", int{force}); });
    }));
}

runtime::Awaitable<std::vector<PackageRecord>> PackageKitTransactions::getUpdates(PackageFilter filter)
{
    return runner_->run([filter](PackageKitInstaller::Job& job) {
        const std::uint64_t bits = filterBits(filter);
        return job.transaction("GetUpdates", [bits](sd_bus_message* m) { return sd_bus_message_append(m, "t", bits); });
    });
}

runtime::Awaitable<std::vector<PackageRecord>>
PackageKitTransactions::updatePackages(std::uint64_t flags, std::vector<std::string> packageIds, Progress progress,
                                       std::shared_ptr<TransactionCancel> cancel)
{
    return runner_->run([flags, ids = std::move(packageIds), progress = std::move(progress),
                         cancel = std::move(cancel)](PackageKitInstaller::Job& job) {
        return job.transaction("UpdatePackages", flagsAndStrings(flags, ids), progress, cancel);
    });
}

}  // namespace velmora::platform::packages
