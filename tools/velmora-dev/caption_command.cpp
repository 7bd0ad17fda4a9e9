// velmora-dev caption: a live caption session as the application runs it: the initial start,
// explicit switches typed on standard input and rebinds to a new default input, through the
// source-control chain, the real generation gate, catalog and capture service and the sound
// server's default-input listener, into the caption pipeline with the saved models (the on-device
// engines by default; with --profile, the engines a provider profile file's factories make). It prints
// what the caption store receives, the pipeline's runtime events and, at the end, the session's usage.
// Settings are read, never written: --from and --to change the direction for this run only.

#include "capture/catalog/system_providers.hpp"
#include "capture/producers/producer_factory.hpp"
#include "capture/service/system_capture_service.hpp"
#include "capture/source_chain/source_control_chain.hpp"
#include "core/preferences/preferences.hpp"
#include "pipeline/live/live_caption_session.hpp"
#include "platform/audio/default_input_listener.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "usage/records/decimal.hpp"
#include "usage/records/provider_usage_vocabulary.hpp"
#include "runtime/main_thread.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/caption_view.hpp"
#include "tools/velmora-dev/profile_engines.hpp"
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <istream>
#include <map>
#include <mutex>
#include <sstream>

namespace velmora::dev {

namespace {

using capture::AudioSourceSelection;
using capture::SourceControlChain;

struct Options {
    AudioSourceSelection source;
    std::optional<double> seconds;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::filesystem::path> profile;
};

// system, app:ID, device:UID or default-mic.
std::optional<AudioSourceSelection> selectionOf(std::string_view text)
{
    if (text == "system")
        return AudioSourceSelection::allSystemAudio();
    if (text == "default-mic")
        return AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());
    if (text.starts_with("device:") && text.size() > 7) {
        return AudioSourceSelection::microphone(
            capture::MicrophoneSourceReference::device(std::string(text.substr(7))));
    }
    if (text.starts_with("app:") && text.size() > 4)
        return AudioSourceSelection::application({std::string(text.substr(4)), std::nullopt});
    return std::nullopt;
}

std::optional<Options> parse(std::span<const std::string> arguments)
{
    std::optional<AudioSourceSelection> source;
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--source" && i + 1 < arguments.size()) {
            source = selectionOf(arguments[++i]);
            if (!source) {
                refuseArgument("caption", argument, arguments[i], "system, app:ID, device:UID or default-mic");
                return std::nullopt;
            }
        } else if ((argument == "--from" || argument == "--to") && i + 1 < arguments.size()) {
            auto tag = languageTagArgument("caption", argument, arguments[++i]);
            if (!tag)
                return std::nullopt;
            (argument == "--from" ? options.from : options.to) = std::move(tag);
        } else if (argument == "--profile" && i + 1 < arguments.size()) {
            options.profile = arguments[++i];
        } else if (argument == "--seconds" && i + 1 < arguments.size()) {
            // From one 100 ms chunk to a day.
            const auto seconds = boundedArgument("caption", "--seconds", arguments[++i], 0.1, 86400.0);
            if (!seconds)
                return std::nullopt;
            options.seconds = *seconds;
        } else {
            return std::nullopt;
        }
    }
    if (!source)
        return std::nullopt;
    options.source = *source;
    return options;
}

// Lines from several threads, whole.
class Printer {
public:
    void line(const std::string& text)
    {
        std::lock_guard guard(lock_);
        fmt::print("{}\n", text);
        std::fflush(stdout);
    }

private:
    std::mutex lock_;
};

template <class T>
std::string shown(const T& value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// One caption session under the chain, on the tool's main thread.
class CaptionRun {
public:
    CaptionRun(boost::asio::io_context& main, Printer& out, std::shared_ptr<SourceControlChain> chain,
               pipeline::CaptionPipeline& pipeline)
        : main_(main), out_(out), chain_(std::move(chain)), pipeline_(pipeline)
    {
    }

    void start(AudioSourceSelection selection)
    {
        spawn([this, selection]() -> runtime::Awaitable<void> {
            auto starting = chain_->requestInitialStart(selection);
            auto waiting = starting.value();
            co_await std::move(waiting);
            printActive("start");
            if (!chain_->activeAssignment())
                end(1);
        });
    }

    // As the application state: a report is accepted by the chain, and a rebind is requested unless
    // one is already outstanding.
    void report(std::int64_t generation, capture::Uuid assignmentID, std::int64_t sequence)
    {
        if (ending_)
            return;
        const auto outstanding = chain_->pendingDefaultRebindMarkerCount();
        const bool accepted = chain_->acceptDefaultInputChange(generation, assignmentID, sequence);
        out_.line(fmt::format("listener report: generation {}, assignment {}, sequence {}: {}", generation,
                              platform::uuidString(assignmentID), sequence, accepted ? "accepted" : "refused"));
        if (!accepted || outstanding == 1)
            return;
        spawn([this]() -> runtime::Awaitable<void> {
            auto rebinding = chain_->requestDefaultRebind();
            auto waiting = rebinding.value();
            co_await std::move(waiting);
            printActive("rebind");
        });
    }

    // A line of standard input: a source to switch to, or "stop".
    void command(std::string_view text)
    {
        if (text.empty() || ending_)
            return;
        if (text == "stop" || text == "quit")
            return end(0);
        const auto selection = selectionOf(text);
        if (!selection) {
            out_.line(fmt::format("unknown source \"{}\": type system, app:ID, device:UID, default-mic or stop", text));
            return;
        }
        // As the source picker: the pick becomes the draft, which is then applied.
        const auto draft = chain_->setDraftSelection(*selection);
        out_.line(fmt::format("explicit switch to {} (draft revision {})", shown(*selection), draft.revision));
        spawn([this, draft]() -> runtime::Awaitable<void> {
            auto switching = chain_->requestExplicitSwitch(draft);
            auto waiting = switching.value();
            co_await std::move(waiting);
            printActive("switch");
        });
    }

    // The chain's stop, then the pipeline's (as the application state does after it), then the end.
    void end(int status)
    {
        if (ending_)
            return;
        ending_ = true;
        status_ = status;
        out_.line("stopping");
        spawn([this]() -> runtime::Awaitable<void> {
            auto stopping = chain_->requestStop();
            auto waiting = stopping.value();
            co_await std::move(waiting);
            auto pipelineStop = pipeline_.stopSession();
            co_await std::move(pipelineStop);
            // Each stage's figures summed by metric, as the usage cards total them.
            auto reading = pipeline_.usageSummaries();
            for (const auto& summary : co_await std::move(reading)) {
                std::map<std::string, double> totals;
                std::string stage;
                for (const auto& entry : summary.entries) {
                    const auto& fields = entry.fields();
                    stage = fmt::format("{} {}", json::enumToString(fields.stage), fields.modelID);
                    totals[fmt::format("{} ({})", usage::toString(fields.metric), usage::toString(fields.unit))] +=
                        std::stod(usage::decimalText(fields.value));
                }
                for (const auto& [metric, total] : totals)
                    out_.line(
                        fmt::format("usage: {}: {} {} in {} request(s)", stage, metric, total, summary.requestCount));
            }
            out_.line("caption session ended");
            main_.stop();
        });
    }

    int status() const { return status_; }

private:
    template <class F>
    void spawn(F body)
    {
        runtime::Task<void>::spawn(main_.get_executor(), std::move(body));
    }

    void printActive(std::string_view after)
    {
        if (const auto& active = chain_->activeAssignment()) {
            out_.line(fmt::format("after {}: {}; bound to assignment {}, source epoch {} ({})", after,
                                  shown(chain_->switchState()), platform::uuidString(active->assignmentID),
                                  active->sourceEpoch, shown(active->selection)));
        } else {
            out_.line(fmt::format("after {}: {}; no source bound", after, shown(chain_->switchState())));
        }
    }

    boost::asio::io_context& main_;
    Printer& out_;
    std::shared_ptr<SourceControlChain> chain_;
    pipeline::CaptionPipeline& pipeline_;
    bool ending_ = false;
    int status_ = 0;
};

// Reads standard input line by line on `main`; false when it cannot be watched (a plain file).
bool readCommands(boost::asio::io_context& main, CaptionRun& run, bool endAtEOF)
{
    auto input = std::make_shared<boost::asio::posix::stream_descriptor>(main);
    boost::system::error_code error;
    input->assign(::dup(STDIN_FILENO), error);
    if (error)
        return false;
    runtime::Task<void>::spawn(main.get_executor(), [input, &run, endAtEOF]() -> runtime::Awaitable<void> {
        boost::asio::streambuf buffer;
        while (true) {
            std::size_t read = 0;
            try {
                auto reading = boost::asio::async_read_until(*input, buffer, '\n', boost::asio::use_awaitable);
                read = co_await std::move(reading);
            } catch (...) {
                break;
            }
            std::istream lines(&buffer);
            std::string line;
            std::getline(lines, line);
            (void)read;
            run.command(line);
        }
        if (endAtEOF)
            run.end(0);
    });
    return true;
}

}  // namespace

int runCaption(std::span<const std::string> arguments)
{
    const auto options = parse(arguments);
    if (!options) {
        fmt::print(stderr,
                   "usage: velmora-dev caption --source <system|app:ID|device:UID|default-mic> [--seconds N] "
                   "[--from TAG] [--to TAG] [--profile FILE]\n");
        return usageError;
    }
    // The saved settings, read only: whatever this run changes stays in memory.
    auto defaults = std::make_shared<defaults::UserDefaults>(
        files::AppFolders::fromEnvironment().defaultsFile(),
        defaults::UserDefaults::Options{.mode = defaults::UserDefaults::Mode::inMemory});
    if (options->from || options->to) {
        core::Preferences preferences(defaults);
        auto direction = preferences.loadLanguageDirection();
        if (options->from)
            direction.source = core::LanguageTag{*options->from};
        if (options->to)
            direction.target = core::LanguageTag{*options->to};
        // Kept in memory only; a file that could not be read is refused all the same.
        if (const auto saved = preferences.saveLanguageDirection(direction); !saved) {
            fmt::print(stderr, "velmora-dev caption: cannot use the direction: {}\n", saved.error().message());
            return 1;
        }
    }

    Printer out;
    out.line("type a source to switch to (system, app:ID, device:UID, default-mic) or stop");

    boost::asio::io_context main;
    auto keepRunning = boost::asio::make_work_guard(main);
    runtime::MainThread::bind(main.get_executor());
    int status = 0;
    {
        runtime::WorkerPool workers(2);
        boost::asio::thread_pool queries(2);
        auto clock = std::make_shared<runtime::SystemClock>();
        auto connection = std::make_shared<audio::SharedPulseConnection>();
        auto defaultInput = std::make_shared<audio::DefaultInputListener>(connection);

        // The application state's wiring records the awake launch; the tool follows no power events.
        auto gate = std::make_shared<capture::SourceControlGate>();
        {
            std::lock_guard guard(gate->lock());
            gate->recordLaunchAwake();
        }
        capture::SystemCaptureService::Configuration configuration;
        configuration.makeProducer = [connection](core::AudioSource source) {
            return capture::makeDefaultProducer(source, connection);
        };
        configuration.generationGate = gate;
        configuration.makeSourceProducer = [connection](const capture::CaptureRecipe& recipe) {
            return capture::makeSourceProducer(recipe, connection);
        };
        configuration.installDefaultInputListener = [defaultInput](std::function<void()> onChange) {
            return defaultInput->install(std::move(onChange));
        };
        auto captureService = capture::SystemCaptureService::make(workers.executor(), clock, std::move(configuration));
        // A profile's engines bypass the saved selection and its on-device readiness.
        std::unique_ptr<ProfileEngines> profileEngines;
        if (options->profile) {
            try {
                profileEngines = ProfileEngines::load(*options->profile, workers.executor());
            } catch (const providers::ModelProviderFailure& failure) {
                out.line(fmt::format("profile: {} {}", toString(failure.code), failure.userMessage));
            } catch (const std::exception& failure) {
                out.line(fmt::format("profile: {}", failure.what()));
            }
            if (!profileEngines) {
                workers.stop();
                workers.join();
                queries.join();
                runtime::MainThread::unbind();
                return 1;
            }
            out.line(profileEngines->description());
        }
        // The sound server has no prompt: the microphone counts as denied only once it refused a stream.
        pipeline::LiveCaptionSession live(pipeline::LiveCaptionSession::Options{
            main.get_executor(),
            workers.executor(),
            defaults,
            captureService,
            [connection] {
                const auto current = connection->current();
                return current ? current->microphoneAuthorization() : audio::MicrophoneAuthorization::authorized;
            },
            clock,
            {},
            profileEngines ? profileEngines->resolver() : nullptr});
        const auto direction = profileEngines ? profileEngines->direction() : live.direction();
        out.line(fmt::format("direction: {} → {}", direction.source.rawValue, direction.target.rawValue));
        CaptionStorePrinter printer(live.store(), [&out](const std::string& line) { out.line(line); });
        runtime::Task<void>::spawn(main.get_executor(), [&live, &out]() -> runtime::Awaitable<void> {
            auto& events = live.pipeline().runtimeEvents();
            for (;;) {
                auto next = events.next();
                auto event = co_await std::move(next);
                if (!event)
                    co_return;
                out.line(describe(*event));
            }
        });

        auto catalog = capture::makeSystemCatalog(
            gate, workers.executor(), capture::SystemProviderContext{connection, queries.get_executor(), clock});
        auto coordinator = std::make_shared<capture::SourceCaptureCoordinator>(
            capture::SourceCaptureCoordinator::refreshing(catalog),
            std::make_shared<PipelineSourceControl>(live.pipeline()), [gate] {
                std::lock_guard guard(gate->lock());
                return gate->issueCatalogPowerObservationLease();
            });
        auto chain = SourceControlChain::make(
            {.gate = gate,
             .coordinator = coordinator,
             .intervals = std::make_shared<capture::SourceIntervalRecorder>(
                 std::make_shared<CaptionStoreIntervals>(live.store())),
             .listener = std::make_shared<capture::CaptureServiceDefaultInputListener>(captureService),
             .clock = clock});
        chain->setSwitchStateObserver([&out](const capture::SourceSwitchState& state) {
            const auto shownBanner = capture::banner(state);
            out.line(fmt::format("switch state: {}{}", shown(state),
                                 shownBanner ? fmt::format("  「{}」", shownBanner->text) : ""));
        });

        CaptionRun run(main, out, chain, live.pipeline());
        // Reports come on the sound server's thread; each is handled on `main`.
        chain->setDefaultInputEventHandler(
            [&main, &run](std::int64_t generation, capture::Uuid assignmentID, std::int64_t sequence) {
                boost::asio::post(main, [&run, generation, assignmentID, sequence] {
                    run.report(generation, assignmentID, sequence);
                });
            });
        // Interrupted, the session stops as on "stop" and ends with 128 + the signal.
        const StopSignalClaim stopping(
            [&main, &run](int signal) { boost::asio::post(main, [&run, signal] { run.end(128 + signal); }); });

        // The session starts only when the models are ready, as the control panel's start does.
        bool blocked = false;
        runtime::Task<void>::spawn(main.get_executor(), [&]() -> runtime::Awaitable<void> {
            auto readiness = engines::apple::ModelReadinessState::ready();
            if (!profileEngines) {
                auto preparing = live.prepare();
                readiness = co_await std::move(preparing);
            }
            if (readiness.kind != engines::apple::ModelReadinessState::Kind::ready) {
                out.line(fmt::format("readiness: {}{}", engines::apple::toString(readiness.kind),
                                     readiness.reason.empty() ? "" : fmt::format(": {}", readiness.reason)));
                blocked = true;
                main.stop();
                co_return;
            }
            if (!readCommands(main, run, !options->seconds) && !options->seconds) {
                out.line("standard input cannot be watched (a plain file?): the session runs until interrupted");
            }
            if (options->seconds) {
                runtime::Task<void>::spawn(
                    main.get_executor(), [clock, &run, seconds = *options->seconds]() -> runtime::Awaitable<void> {
                        auto sleeping = clock->sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(seconds)));
                        co_await std::move(sleeping);
                        run.end(0);
                    });
            }
            run.start(options->source);
        });
        main.run();
        status = blocked ? 1 : run.status();
        live.pipeline().runtimeEvents().cancel();
        workers.stop();
        workers.join();
        queries.join();
    }
    runtime::MainThread::unbind();
    return status;
}

}  // namespace velmora::dev
