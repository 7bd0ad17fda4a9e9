#pragma once
// The source-control chain over fakes of its seams, on a test main thread and a manual clock: a
// coordinator whose resolutions and pipeline outcomes a test scripts (and can hold before or after
// the commit), a default-input listener that records registrations, an interval recorder that
// records calls, and a diagnostics sink. Reports reach the chain as the application state passes
// them on: accepted on `main`, with one rebind request per outstanding marker.

#include "capture/source_chain/source_control_chain.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace velmora::capture::testing {

using Kind = SourceControlOperationKind;
using runtime::Awaitable;

inline AudioSourceSelection defaultMic()
{
    return AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault());
}
inline AudioSourceSelection app(std::string id, std::optional<std::string> name = {})
{
    return AudioSourceSelection::application({std::move(id), std::move(name)});
}
inline AudioSourceSelection device(std::string uid, std::optional<std::string> name = {})
{
    return AudioSourceSelection::microphone(MicrophoneSourceReference::device(std::move(uid), std::move(name)));
}

class FakeCoordinator final : public SourceCaptureCoordinating {
public:
    enum class Fail { never, beforeCommit, afterCommit };

    // Resolution: the scripted answers first, then a recipe of the selection, the system default
    // resolving to `defaultDevice`.
    std::deque<CaptureRecipeResolution> resolutions;
    std::string defaultDevice = "mic-a";
    std::int64_t catalogGeneration = 1;
    int resolveCalls = 0;

    // The pipeline's start or switch: held before or after the commit when asked, then failing
    // as asked. A refused commit fails the way the pipeline does.
    Fail fail = Fail::never;
    SourceControlFailure failure = SourceControlFailure::source(SafeSourceFailureCategory::captureStartFailed);
    std::optional<runtime::OneShot<void>> holdBeforeCommit;
    std::optional<runtime::OneShot<void>> holdAfterCommit;
    std::vector<std::optional<ActiveSourceAssignment>> commits;
    int starts = 0;
    int switches = 0;

    Awaitable<CaptureRecipeResolution> resolveRecipe(AudioSourceSelection selection) override
    {
        ++resolveCalls;
        if (!resolutions.empty()) {
            auto next = resolutions.front();
            resolutions.pop_front();
            co_return next;
        }
        co_return recipeOf(selection);
    }

    CaptureRecipe recipeOf(const AudioSourceSelection& selection) const
    {
        if (const auto* application = std::get_if<ApplicationSourceReference>(&selection.value)) {
            return {CaptureRecipe::Application{
                application->bundleIdentifier, {application->bundleIdentifier}, {}, catalogGeneration}};
        }
        if (const auto* microphone = std::get_if<MicrophoneSourceReference>(&selection.value)) {
            const auto* chosen = std::get_if<MicrophoneSourceReference::Device>(&microphone->value);
            return {
                CaptureRecipe::Microphone{*microphone, chosen ? chosen->deviceUID : defaultDevice, catalogGeneration}};
        }
        return {CaptureRecipe::AllSystemAudio{catalogGeneration}};
    }

    Awaitable<SourceActivationOutcome> activateProducer(CaptureRecipe, SourceControlCommitLease,
                                                        CommitLogicalAssignment commit) override
    {
        ++starts;
        auto running = run(std::move(commit));
        co_return co_await std::move(running);
    }

    Awaitable<SourceActivationOutcome> switchProducer(CaptureRecipe, SourceControlCommitLease,
                                                      CommitLogicalAssignment commit) override
    {
        ++switches;
        auto running = run(std::move(commit));
        co_return co_await std::move(running);
    }

    bool isProducerActive() const override { return false; }
    bool isGateOpen() const override { return false; }

private:
    static Awaitable<void> wait(std::optional<runtime::OneShot<void>>& hold)
    {
        if (!hold)
            co_return;
        const auto shot = *hold;
        hold.reset();
        auto waiting = shot.wait();
        co_await std::move(waiting);
    }

    Awaitable<SourceActivationOutcome> run(CommitLogicalAssignment commit)
    {
        auto before = wait(holdBeforeCommit);
        co_await std::move(before);
        if (fail == Fail::beforeCommit)
            co_return std::unexpected(failure);
        auto committing = commit();
        const auto committed = co_await std::move(committing);
        commits.push_back(committed);
        if (!committed)
            co_return std::unexpected(SourceControlFailure::source(SafeSourceFailureCategory::captureStartFailed));
        auto after = wait(holdAfterCommit);
        co_await std::move(after);
        if (fail == Fail::afterCommit)
            co_return std::unexpected(failure);
        co_return SourceActivationOutcome{};
    }
};

class FakeListener final : public DefaultInputListenerControl {
public:
    struct Registration {
        Uuid assignmentID;
        std::int64_t generation = 0;
    };

    std::deque<bool> answers;  // then true
    std::vector<Registration> installs;
    int deactivations = 0;
    ChangeHandler handler;

    Awaitable<bool> installDefaultInputListener(Uuid assignmentID, std::int64_t generation,
                                                ChangeHandler onChange) override
    {
        installs.push_back({assignmentID, generation});
        bool answer = true;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (answer)
            handler = std::move(onChange);
        co_return answer;
    }

    Awaitable<void> deactivateDefaultInputListener() override
    {
        ++deactivations;
        handler = nullptr;
        co_return;
    }

    // The system default changed: report it as the last registration would.
    void fire(std::int64_t sequence) const
    {
        ASSERT_FALSE(installs.empty());
        if (handler)
            handler(installs.back().generation, installs.back().assignmentID, sequence);
    }
};

class RecordingIntervals final : public SourceIntervalRecording {
public:
    struct Opened {
        Uuid assignmentID;
        SafeSourceKind kind;
        std::int64_t epoch;
    };
    std::vector<Opened> opened;
    int closes = 0;

    void openInterval(Uuid assignmentID, SafeSourceKind kind, std::int64_t epoch) override
    {
        if (open_)
            closeInterval();
        open_ = true;
        opened.push_back({assignmentID, kind, epoch});
    }
    void closeInterval() override
    {
        open_ = false;
        ++closes;
    }
    bool hasOpenInterval() const override { return open_; }

private:
    bool open_ = false;
};

class RecordingSink final : public core::SourceDiagnosticSink {
public:
    void recordSourceDiagnostic(const core::SerializedSourceDiagnostic& diagnostic) override
    {
        records.push_back(diagnostic);
    }
    std::vector<core::SerializedSourceDiagnostic> records;

    std::vector<std::string> events() const
    {
        std::vector<std::string> names;
        for (const auto& record : records)
            names.push_back(record.event);
        return names;
    }
};

// Holds an operation at a linearization point until released.
class HoldingProbe final : public SourceControlLinearizationProbe {
public:
    int holdAt = 0;
    std::optional<runtime::OneShot<void>> release;
    std::vector<int> seen;

    Awaitable<void> observe(int point, Uuid) override
    {
        seen.push_back(point);
        if (point != holdAt || !release)
            co_return;
        const auto shot = *release;
        release.reset();
        auto waiting = shot.wait();
        co_await std::move(waiting);
    }
};

class ChainHarness {
public:
    struct Report {
        std::int64_t generation;
        Uuid assignmentID;
        std::int64_t sequence;
    };

    explicit ChainHarness(bool withProbe = false)
    {
        {
            std::lock_guard guard(gate->lock());
            gate->recordLaunchAwake();
        }
        if (withProbe)
            probe = std::make_shared<HoldingProbe>();
        chain = SourceControlChain::make({.gate = gate,
                                          .coordinator = coordinator,
                                          .intervals = intervals,
                                          .listener = listener,
                                          .diagnostics = core::AppStateSourceControlPort{sink, nullptr},
                                          .probe = probe,
                                          .clock = clock});
        // As the application state: each report handed to `main` on its own.
        chain->setDefaultInputEventHandler([this](std::int64_t generation, Uuid assignmentID, std::int64_t sequence) {
            boost::asio::post(main.executor(), [this, generation, assignmentID, sequence] {
                reports.push_back({generation, assignmentID, sequence});
                if (passReports)
                    report(generation, assignmentID, sequence);
            });
        });
    }

    // The application state's handling of one report: accepted, and a rebind requested unless one
    // is outstanding; the request itself starts as a task of its own.
    bool report(std::int64_t generation, Uuid assignmentID, std::int64_t sequence)
    {
        const auto outstanding = chain->pendingDefaultRebindMarkerCount();
        const bool accepted = chain->acceptDefaultInputChange(generation, assignmentID, sequence);
        if (accepted && outstanding != 1) {
            ++rebindRequests;
            boost::asio::post(main.executor(), [this] { requested.push_back(chain->requestDefaultRebind()); });
        }
        return accepted;
    }

    void run(SourceControlChain::ControlTask task) { main.run(task.value()); }
    void start(AudioSourceSelection selection) { run(chain->requestInitialStart(std::move(selection))); }
    void switchTo(AudioSourceSelection selection)
    {
        run(chain->requestExplicitSwitch(chain->setDraftSelection(std::move(selection))));
    }
    void stop() { run(chain->requestStop()); }

    // Runs `main` until every request made so far has ended and nothing is left to run.
    void settle()
    {
        do {
            ASSERT_TRUE(main.runUntil([&] {
                const auto task = chain->controlTask();
                return !task || task->isDone();
            }));
        } while (main.context().poll() > 0);
    }

    std::int64_t listenerGeneration() const
    {
        std::lock_guard guard(gate->lock());
        return gate->defaultListenerGeneration();
    }

    std::optional<SleepInterruptionIntent> sleep(std::int64_t generation)
    {
        std::lock_guard guard(gate->lock());
        return gate->acceptSleepEvent(generation, chain->sleepCaptureScope());
    }

    void wake(std::int64_t generation)
    {
        std::lock_guard guard(gate->lock());
        gate->observeWake(generation);
        gate->markIntentCleanupTerminal();
        gate->retireSleepIntentIfAwake();
        gate->clearStoppingInterrupted();
    }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<SourceControlGate> gate = std::make_shared<SourceControlGate>();
    std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
    std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
    std::shared_ptr<RecordingIntervals> intervals = std::make_shared<RecordingIntervals>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<HoldingProbe> probe;
    std::shared_ptr<SourceControlChain> chain;

    bool passReports = true;
    std::vector<Report> reports;
    int rebindRequests = 0;
    std::vector<SourceControlChain::ControlTask> requested;
};

}  // namespace velmora::capture::testing
