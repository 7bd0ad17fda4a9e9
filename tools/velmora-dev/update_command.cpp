// velmora-dev update: one update check as the application makes it (the real driver and
// coordinator), against the build's feed, a given one, or a loopback feed playing one case; and the
// envelope of a signed feed payload for release tooling and fixtures.

#include "diagnostics/report/build_info.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/defaults/defaults_entry.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "platform/packages/packagekit_transactions.hpp"
#include "updates/feed/feed_fixtures.hpp"
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "updates/coordinator/update_coordinator.hpp"
#include "updates/driver/feed_update_driver.hpp"
#include "updates/driver/package_update_installer.hpp"
#include "updates/driver/update_build_settings.hpp"
#include "updates/presentation/update_banner_texts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace velmora::dev {

namespace {

using namespace velmora::updates;
using platform::net::testing::LoopbackHttpServer;
using platform::net::testing::RawReply;
using platform::net::testing::RecordedRequest;
using platform::net::testing::reply;
using platform::net::testing::ServerTls;

constexpr std::string_view fakeModes[] = {"newer",         "same",           "older",    "incompatible",
                                          "bad-signature", "unknown-key",    "oversize", "redirect",
                                          "slow",          "replayed-older", "future"};
// A signed feed dated far ahead of any clock: taken as the newest, it would lock every later one out.
constexpr std::string_view futurePublished = "9999-12-31T23:59:59Z";
constexpr auto slowAnswerDelay = std::chrono::seconds(15);

int usage()
{
    fmt::print(stderr,
               "usage: velmora-dev update check [--feed URL --key HEX | --fake MODE] [--build N] [--interactive]\n"
               "       velmora-dev update install --simulate [--executable PATH] [--bus ADDRESS]\n"
               "       velmora-dev update sign --secret-key PEM payload.json\n"
               "MODE: newer|same|older|incompatible|bad-signature|unknown-key|oversize|redirect|slow|replayed-older|"
               "future\n");
    return usageError;
}

// The feed name resolves to the loopback server, which the vetting of public hosts would refuse.
class LoopbackResolver final : public providers::CloudHostResolving {
public:
    boost::asio::awaitable<std::vector<platform::net::ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*platform::net::ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

// The envelope of `payload` with its payload replaced after signing.
std::string tamperedFeed(const std::string& payload)
{
    auto envelope = boost::json::parse(testing::signedFeed(payload)).as_object();
    envelope["payload"] = platform::crypto::base64Encode(payload + " ");
    return boost::json::serialize(envelope);
}

// What the loopback feed answers in each mode, for a running build `build` at `version`.
std::function<RawReply(const RecordedRequest&)> fakeFeed(std::string_view mode, std::int64_t build,
                                                         const std::string& version, std::uint16_t port)
{
    using testing::feedItem;
    using testing::feedPayload;
    using testing::signedFeed;
    const std::string next =
        feedPayload({feedItem(build + 1, version + "-next", ",\"notesURL\":\"https://velmora.example/notes/next\"")});
    std::string body;
    if (mode == "newer" || mode == "slow" || mode == "replayed-older")
        body = signedFeed(next);
    else if (mode == "same")
        body = signedFeed(feedPayload({feedItem(build, version)}));
    else if (mode == "older")
        body = signedFeed(feedPayload({feedItem(build - 1, version + "-previous")}));
    else if (mode == "incompatible")
        body = signedFeed(feedPayload(
            {"{\"build\":" + std::to_string(build + 1) + ",\"version\":\"" + version +
             "-next\",\"debianPackage\":\"velmora\",\"debianVersion\":\"" + version +
             "-next-1\",\"minimumDebian\":\"99\",\"architectures\":[\"amd64\",\"arm64\",\"i386\",\"armhf\"]}"}));
    else if (mode == "bad-signature")
        body = tamperedFeed(next);
    else if (mode == "unknown-key")
        body = signedFeed(next, testing::otherSecretKeyPem);
    else if (mode == "future")
        body = signedFeed(feedPayload({feedItem(build + 1, version + "-next")}, futurePublished));
    else if (mode == "oversize")
        body = std::string(updateFeedBodyCap + 1024, ' ');
    if (mode == "redirect")
        return [port](const RecordedRequest&) {
            return reply(302, "", {{"Location", fmt::format("https://localhost:{}/other-feed.json", port)}});
        };
    if (mode == "slow")
        return [body](const RecordedRequest&) {
            // Cut short by a stop signal: the server's thread must end with the command.
            waitForStopSignal(slowAnswerDelay);
            return reply(200, body);
        };
    return [body](const RecordedRequest&) { return reply(200, body); };
}

// Forwards the driver's events to the coordinator and keeps the cycle's outcome.
class RecordingDelegate final : public UpdaterDrivingDelegate {
public:
    explicit RecordingDelegate(std::shared_ptr<UpdateCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) { }

    std::optional<UpdateCheckOutcome> outcome;

    std::optional<UpdateCheckGeneration> beginCheck(UpdateCheckKind kind) override
    {
        return coordinator_->beginCheck(kind);
    }
    void checkDidComplete(const UpdateCheckOutcome& o, UpdateCheckGeneration generation) override
    {
        outcome = o;
        coordinator_->checkDidComplete(o, generation);
    }
    void userDidMakeChoice(UpdateChoice choice, const UpdateVersion& version, UpdateCheckGeneration generation) override
    {
        coordinator_->userDidMakeChoice(choice, version, generation);
    }
    void updateWillBePresented(const UpdateVersion& version, UpdateCheckGeneration generation) override
    {
        coordinator_->updateWillBePresented(version, generation);
    }
    runtime::Awaitable<bool> prepareForInstall(UpdateVersion version, UpdateInstallStage stage) override
    {
        return coordinator_->prepareForInstall(std::move(version), stage);
    }

private:
    std::shared_ptr<UpdateCoordinator> coordinator_;
};

std::string bannerText(const UpdateBanner& banner)
{
    const auto row = updateBannerRow(banner);
    if (!row.visible)
        return "(none)";
    std::string text = row.title;
    if (!row.detail.empty())
        text += " / " + row.detail;
    std::string buttons;
    for (const auto& button : row.buttons)
        buttons += (buttons.empty() ? "" : ", ") + button.text;
    return fmt::format("[{}] {}{}", row.identifier, text, buttons.empty() ? "" : "  {" + buttons + "}");
}

int runUpdateCheck(std::span<const std::string> arguments)
{
    std::optional<std::string> feed, fake;
    std::string keys;
    std::optional<std::string> buildText;
    bool interactive = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (a == "--feed" && hasValue)
            feed = arguments[++i];
        else if (a == "--key" && hasValue)
            keys += (keys.empty() ? "" : ",") + arguments[++i];
        else if (a == "--fake" && hasValue)
            fake = arguments[++i];
        else if (a == "--build" && hasValue)
            buildText = arguments[++i];
        else if (a == "--interactive")
            interactive = true;
        else
            return usage();
    }
    if (fake && (feed || !keys.empty()))
        return usage();
    if (fake && std::ranges::find(fakeModes, *fake) == std::end(fakeModes))
        return usage();
    if ((feed.has_value()) != !keys.empty())
        return usage();
    std::optional<std::int64_t> build;
    if (buildText) {
        // A fake feed offers the builds either side of this one, which must not wrap around.
        using Limits = std::numeric_limits<std::int64_t>;
        build = boundedArgument<std::int64_t>("update check", "--build", *buildText, Limits::min() + (fake ? 1 : 0),
                                              Limits::max() - (fake ? 1 : 0));
        if (!build)
            return usageError;
    }
    if (feed) {
        if (const auto url = UpdateFeedURL::read(*feed); !url) {
            fmt::print(stderr, "velmora-dev update check: --feed {}: {}\n", *feed, url.error());
            return usageError;
        }
    }

    const UpdateVersion current{build.value_or(parseDecimalBuild(diagnostics::buildNumber()).value_or(0)),
                                std::string(diagnostics::buildVersion())};

    // A stop signal ends the wait for the check below; the folder, the fake feed and the check go
    // as at any end.
    const StopSignalClaim claim;
    std::unique_ptr<LoopbackHttpServer> server;
    std::shared_ptr<std::function<RawReply(const RecordedRequest&)>> handler;
    if (fake) {
        handler = std::make_shared<std::function<RawReply(const RecordedRequest&)>>();
        server = std::make_unique<LoopbackHttpServer>([handler](const RecordedRequest& r) { return (*handler)(r); },
                                                      ServerTls::authoritySigned);
        *handler = fakeFeed(*fake, current.build, current.marketingVersion, server->port());
        feed = fmt::format("https://localhost:{}/feed.json", server->port());
        keys = std::string(testing::feedPublicKeyHex);
    } else if (!feed) {
        feed = std::string(buildUpdateFeedURL());
        keys = std::string(buildUpdateKeys());
    }

    // The check's own user defaults: the user's consent and last check time stay as they are.
    const auto made = files::TemporaryFolder::make("velmora-update-check");
    if (!made) {
        fmt::print(stderr, "velmora-dev update: cannot make a temporary folder: {}\n", made.error().message());
        return 1;
    }
    const auto& folder = made->path();

    boost::asio::io_context io;
    const auto main = io.get_executor();
    const auto clock = std::make_shared<runtime::SystemClock>();
    // The schedule runs on a clock of its own, so that a background check need not wait 60 s.
    const auto scheduleClock = std::make_shared<runtime::ManualClock>();
    auto defaults = std::make_shared<defaults::UserDefaults>(folder / "defaults.json");
    if (fake == "replayed-older") {
        // As if a feed a day newer than the one served had been accepted before.
        const auto newer = parseISO8601(testing::feedPublished)->adding(24 * 60 * 60);
        if (!defaults::DefaultsEntry<double>(*defaults, FeedUpdateDriver::feedPublishedKey)
                 .write(newer.secondsSinceReference)) {
            fmt::print(stderr, "velmora-dev update: the settings in {} cannot be written\n", folder.string());
            return 1;
        }
        fmt::print("accepted    a feed published {} before\n", formatISO8601(newer));
    }

    FeedUpdateDriver::Options options;
    options.main = main;
    options.clock = scheduleClock;
    options.defaults = defaults;
    options.feedURL = *feed;
    options.keys = keys;
    options.currentVersion = current;
    if (fake)
        options.makeFetcher = [main, version = current.marketingVersion](const UpdateFeedURL& url) {
            return std::make_shared<UpdateFeedClient>(
                main,
                UpdateFeedClient::Options{url,
                                          version,
                                          std::make_shared<LoopbackResolver>(),
                                          {platform::net::testing::TestCertificates::get().authorityPem}});
        };
    auto driver = std::make_shared<FeedUpdateDriver>(std::move(options));
    auto coordinator = UpdateCoordinator::start({.main = main,
                                                 .clock = clock,
                                                 .driver = driver,
                                                 .consentStore = std::make_shared<UpdateConsentStore>(defaults),
                                                 .gate = std::make_shared<UpdateCheckGate>(main, clock)});
    auto recorder = std::make_shared<RecordingDelegate>(coordinator);
    driver->setDelegate(recorder);

    fmt::print("feed        {}\n", feed->empty() ? "(none)" : *feed);
    fmt::print("running     {} (build {})\n", current.marketingVersion, current.build);
    fmt::print("check       {}\n", interactive ? "interactive" : "background (the schedule's first check, run now)");

    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::string shown = bannerText(coordinator->presentation().banner());
    auto subscription = coordinator->presentation().observation().observe({}, [&](UpdatePresentationProperty) {
        const auto now = bannerText(coordinator->presentation().banner());
        if (now != shown)
            fmt::print("{:7.2f} s   banner {}\n", elapsed(), now);
        shown = now;
    });

    if (interactive) {
        coordinator->checkForUpdatesNow();
    } else {
        coordinator->setConsent(UpdateConsent::granted);
        scheduleClock->advance(FeedUpdateDriver::firstCheckDelay);
    }
    io.poll();
    io.restart();
    if (driver->activationFailure()) {
        const bool notConfigured = driver->activationFailure() == UpdateActivationFailure::notConfigured;
        fmt::print("driver      {}\n",
                   notConfigured ? "not configured (no feed URL or usable keys in this build)"
                                 : "activation failed (the keys are unusable)");
        if (!interactive)
            fmt::print("            a background check sends nothing\n");
    }
    while (driver->isCheckInFlight() && elapsed() < 60 && stopSignal() == 0) {
        io.run_for(std::chrono::milliseconds(50));
        io.restart();
    }
    throwIfStopSignal();

    if (recorder->outcome) {
        fmt::print("outcome     {}\n", describe(*recorder->outcome));
        if (const auto* failed = std::get_if<UpdateFailed>(&*recorder->outcome))
            fmt::print("failure     stage={} code={}\n", toString(failed->failure.stage),
                       toString(failed->failure.code));
    } else if (driver->isCheckInFlight()) {
        fmt::print("outcome     (still running after 60 s)\n");
    } else {
        fmt::print("outcome     (no check ran)\n");
    }
    if (const auto& item = driver->offeredItem();
        item && recorder->outcome && std::holds_alternative<UpdateAvailable>(*recorder->outcome))
        fmt::print("offer       {} {} ({}), notes {}\n", item->debianPackage, item->debianVersion,
                   fmt::join(item->architectures, " "), item->notesURL.value_or("none"));
    if (const auto& failure = coordinator->currentFailure()) {
        const auto fields = failure->reportFields();
        fmt::print("report      stage={} code={} currentVersion={}{}\n", fields.at("stage"), fields.at("code"),
                   fields.at("currentVersion"),
                   fields.contains("targetVersion") ? " targetVersion=" + fields.at("targetVersion") : "");
    }
    fmt::print("banner      {}\n", bannerText(coordinator->presentation().banner()));
    fmt::print("tray dot    {}\n", coordinator->presentation().unhandledUpdate() ? "on" : "off");
    if (server) {
        for (const auto& request : server->requests()) {
            std::string headers;
            for (const auto& [name, value] : request.headers)
                headers += fmt::format(" {}: {};", name, value);
            fmt::print("request     {} {}{}\n", request.method, request.target, headers);
        }
        if (server->requests().empty())
            fmt::print("request     none sent\n");
    }

    // Only a check that ended without failing succeeded.
    const bool failed = !recorder->outcome || std::holds_alternative<UpdateFailed>(*recorder->outcome);
    subscription.reset();
    coordinator.reset();
    recorder.reset();
    driver.reset();
    io.poll();
    return failed ? 1 : 0;
}

// What PackageKit would do to update the package owning the executable: nothing is changed.
runtime::Awaitable<int> simulateInstall(platform::packages::PackageTransactions& service,
                                        PackageUpdateInstaller& installer, std::filesystem::path executable)
{
    namespace packages = platform::packages;
    fmt::print("executable  {}\n", executable.string());
    auto searching = service.searchFiles(packages::PackageFilter::installed, executable.string());
    const auto owners = co_await std::move(searching);
    if (owners.empty()) {
        fmt::print("package     none: no installed package owns the executable, so it cannot be updated here\n");
        co_return 1;
    }
    const std::string name(owners.front().name());
    fmt::print("package     {} {} ({})\n", name, owners.front().version(), owners.front().id);
    auto listing = service.getUpdates(packages::PackageFilter::none);
    const auto updates = co_await std::move(listing);
    const auto newest = std::ranges::find_if(updates, [&](const auto& u) { return u.name() == name; });
    if (newest == updates.end()) {
        fmt::print("repository  no newer version of {} on offer (the lists as last refreshed)\n", name);
        co_return 0;
    }
    fmt::print("repository  {} {} ({})\n", name, newest->version(), newest->id);
    auto simulating = installer.simulate(newest->id);
    const auto changed = co_await std::move(simulating);
    fmt::print("simulation  {} package(s) would change\n", changed.size());
    for (const auto& id : changed)
        fmt::print("            {}\n", id);
    co_return 0;
}

int runUpdateInstall(std::span<const std::string> arguments)
{
    bool simulate = false;
    std::optional<std::string> executable, bus;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (a == "--simulate")
            simulate = true;
        else if (a == "--executable" && hasValue)
            executable = arguments[++i];
        else if (a == "--bus" && hasValue)
            bus = arguments[++i];
        else
            return usage();
    }
    // Installing for real is the application's, behind its confirmation and the capture stop.
    if (!simulate)
        return usage();

    boost::asio::io_context io;
    platform::packages::PackageKitInstaller::Options busOptions;
    busOptions.busAddress = bus;
    auto service = std::make_shared<platform::packages::PackageKitTransactions>(busOptions);
    const std::filesystem::path path = executable ? std::filesystem::path(*executable) : runningExecutablePath();
    PackageUpdateInstaller installer({.main = io.get_executor(),
                                      .clock = std::make_shared<runtime::SystemClock>(),
                                      .packages = service,
                                      .executable = path});
    auto result = boost::asio::co_spawn(io, simulateInstall(*service, installer, path), boost::asio::use_future);
    // The transactions answer from threads of their own: keep the loop turning until the end.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.run_for(std::chrono::milliseconds(50));
        io.restart();
    }
    try {
        return result.get();
    } catch (const platform::packages::PackageInstallError& e) {
        std::string reason(toString(e.code()));
        if (e.serviceError())
            reason += fmt::format(" ({})", platform::packages::packageKitErrorName(*e.serviceError()));
        const auto code = classifyPackageFailure(std::current_exception());
        fmt::print("failed      {}, as an update failure: {}\n", reason, code ? toString(*code) : "cancelled");
    } catch (const std::exception& e) {
        fmt::print("failed      {}\n", e.what());
    }
    return 1;
}

int runUpdateSign(std::span<const std::string> arguments)
{
    if (arguments.size() != 3 || arguments[0] != "--secret-key")
        return usage();
    const auto key = files::readFile(arguments[1]);
    if (!key) {
        fmt::print(stderr, "velmora-dev update sign: cannot read {}: {}\n", arguments[1], key.error().message());
        return 1;
    }
    const auto payload = files::readFile(arguments[2]);
    if (!payload) {
        fmt::print(stderr, "velmora-dev update sign: cannot read {}: {}\n", arguments[2], payload.error().message());
        return 1;
    }
    // The time of signing goes into the payload: a client refuses a feed older than one it took.
    // Read exactly: a member named twice would be signed as only one of its two values.
    std::string stamped;
    boost::json::value document;
    try {
        const json::NumberTextDocument exact(*payload);
        document = exact.root();
        if (auto* object = document.if_object()) {
            (*object)["published"] = formatISO8601(Date::now());
            stamped = boost::json::serialize(document);
        }
    } catch (const json::DecodeError& e) {
        if (e.description() == json::duplicateMemberDescription) {
            fmt::print(stderr,
                       "velmora-dev update sign: {} names a member twice in one object; which value counts cannot be "
                       "told, so nothing is signed\n",
                       arguments[2]);
            return 1;
        }
    }
    // A notes link whose port the application refuses would refuse the whole feed: say which.
    if (!stamped.empty()) {
        if (const auto* items = document.as_object().if_contains("items"); items && items->is_array()) {
            for (std::size_t i = 0; i < items->get_array().size(); ++i) {
                const auto* item = items->get_array()[i].if_object();
                const auto* notes = item ? item->if_contains("notesURL") : nullptr;
                if (!notes || !notes->is_string())
                    continue;
                if (const auto port = invalidURLPort(notes->get_string())) {
                    fmt::print(stderr,
                               "velmora-dev update sign: item {}: the notesURL's port {} is not a number from 1 to "
                               "65535\n",
                               i, port->empty() ? "(empty)" : *port);
                    return 1;
                }
            }
        }
    }
    // A feed the application would refuse is not worth signing.
    if (stamped.empty() || !parseUpdateFeedPayload(stamped)) {
        fmt::print(stderr, "velmora-dev update sign: {} is not a feed payload ({{\"items\": [...]}})\n", arguments[2]);
        return 1;
    }
    const auto envelope = signUpdateFeed(stamped, *key);
    if (!envelope) {
        fmt::print(stderr, "velmora-dev update sign: {} is no usable ed25519 secret key\n", arguments[1]);
        return 1;
    }
    // As printed, with its line end.
    if (envelope->size() + 1 > updateFeedBodyCap) {
        fmt::print(stderr,
                   "velmora-dev update sign: the envelope would be {} bytes, over the {} bytes the application "
                   "reads: shorten the payload\n",
                   envelope->size() + 1, updateFeedBodyCap);
        return 1;
    }
    fmt::print("{}\n", *envelope);
    return 0;
}

}  // namespace

int runUpdate(std::span<const std::string> arguments)
{
    if (arguments.empty())
        return usage();
    if (arguments[0] == "check")
        return runUpdateCheck(arguments.subspan(1));
    if (arguments[0] == "install")
        return runUpdateInstall(arguments.subspan(1));
    if (arguments[0] == "sign")
        return runUpdateSign(arguments.subspan(1));
    return usage();
}

}  // namespace velmora::dev
