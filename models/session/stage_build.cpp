#include "models/session/stage_build.hpp"

#include "consent/gate/provider_consent_egress_gate.hpp"
#include "models/session/disposal.hpp"
#include "platform/keychain/login_keyring.hpp"
#include "platform/keychain/unlock_dialog.hpp"
#include "platform/log/log.hpp"
#include "runtime/race.hpp"

#include <atomic>

namespace velmora::models {

namespace {

using Error = SessionEngineResolverError;

bool revoked(const StageBuildInputs& inputs) { return inputs.startAuthority && !inputs.startAuthority->isCurrent(); }

// Waits up to `wait` for the key; nothing once it is read, otherwise why it was not. While the
// keyring's own dialog that makes the login's keyring is open (a save asked for it, and the read
// waits behind that save in the keychain), the wait goes on with it, as the keychain's calls do, up
// to `dialogWait` in all: nothing is locked then, and the person is still choosing a password.
runtime::Awaitable<std::optional<platform::keychain::KeychainFailureCause>>
awaitKeyRead(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock, runtime::OneShot<void> keyRead,
             runtime::BootClock::duration wait, runtime::BootClock::duration dialogWait)
{
    using Cause = platform::keychain::KeychainFailureCause;
    const auto started = clock->now();
    const auto dialogLimit = started + std::max(wait, dialogWait);
    auto limit = started + wait;
    for (;;) {
        auto waiting = runtime::withDeadline(executor, *clock, limit, keyRead.wait(), runtime::LoserPolicy::cancel);
        if (co_await std::move(waiting))
            co_return std::nullopt;
        const bool dialogOpen = platform::keychain::MakingAKeyring::now();
        const auto now = clock->now();
        if (!dialogOpen || now >= dialogLimit)
            co_return dialogOpen ? Cause::keyringBeingMade : Cause::lockedOrUnresponsive;
        limit = std::min(now + wait, dialogLimit);
    }
}

runtime::Awaitable<void> releaseToEnd(const runtime::Executor& executor,
                                      std::shared_ptr<consent::ModelCredentialLease> lease)
{
    return detail::startToEnd(executor, [lease = std::move(lease)]() -> runtime::Awaitable<void> {
        auto releasing = lease->release();
        co_await std::move(releasing);
    });
}

// The factory's engine. A factory failure becomes selectionInvalid when the authority was revoked
// meanwhile, and passes unchanged otherwise.
template <class Engine>
runtime::Awaitable<std::shared_ptr<Engine>> makeEngine(const StageBuildInputs& inputs,
                                                       const StageEngineFactory<Engine>& factory,
                                                       providers::ResolvedProviderContext context)
{
    std::shared_ptr<Engine> engine;
    std::exception_ptr failure;
    try {
        auto making = factory(std::move(context));
        engine = co_await std::move(making);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (revoked(inputs))
            throw Error::selectionInvalid();
        std::rethrow_exception(failure);
    }
    // A factory that answers without an engine has not made one.
    if (!engine)
        throw Error::preflightUnavailable();
    co_return engine;
}

// The cloud path once the lease is held, up to the engine; the caller releases the lease whenever
// this throws.
template <class Engine>
runtime::Awaitable<StageBuildOutput<Engine>> buildWithLease(const StageBuildInputs& inputs,
                                                            const StageEngineFactory<Engine>& factory,
                                                            std::shared_ptr<consent::ModelCredentialLease> lease)
{
    const auto& snapshot = inputs.resolution.snapshot;
    if (revoked(inputs))
        throw Error::selectionInvalid();
    // An assignment keeps only an active consent, so a validation-scoped record gives no gate.
    auto gate = consent::ProviderConsentEgressGate::activeRuntime(snapshot, inputs.sessionID);
    if (!gate || !gate->isValid(inputs.now()))
        throw Error::consentRequired();
    if (revoked(inputs))
        throw Error::selectionInvalid();
    // An early refusal only: every connection later dials just the addresses vetted for it.
    bool hostResolves = false;
    try {
        auto resolving = inputs.cloudHostResolver->resolve(inputs.resolution.cloudOrigin->host);
        co_await std::move(resolving);
        hostResolves = true;
    } catch (...) {
    }
    if (!hostResolves)
        throw revoked(inputs) ? Error::selectionInvalid() : Error::preflightUnavailable();
    if (revoked(inputs))
        throw Error::selectionInvalid();

    auto leased = snapshot.withCredentialLease(lease->leaseID());
    providers::ResolvedProviderContext context{
        leased, lease, std::make_shared<const consent::ProviderConsentEgressGate>(std::move(*gate)), inputs.usageSink,
        inputs.direction};
    auto making = makeEngine(inputs, factory, std::move(context));
    auto engine = co_await std::move(making);
    StageBuildOutput<Engine> output;
    output.snapshot = std::move(leased);
    output.engine = std::move(engine);
    output.lease = std::move(lease);
    output.executor = inputs.executor;
    co_return output;
}

}  // namespace

template <class Engine>
runtime::Awaitable<StageBuildOutput<Engine>> buildStage(StageBuildInputs inputs, StageEngineFactory<Engine> factory)
{
    if (revoked(inputs))
        throw Error::selectionInvalid();
    const auto& resolution = inputs.resolution;

    if (resolution.cloudCredential && resolution.cloudOrigin) {
        std::shared_ptr<consent::ModelCredentialLease> lease;
        std::optional<platform::keychain::KeychainFailureCause> cause;
        try {
            auto leasing =
                inputs.credentialStore->lease(*resolution.cloudCredential, resolution.snapshot.assignment.stage);
            lease = co_await std::move(leasing);
        } catch (const consent::CredentialStoreError& error) {
            // The store's own error stays inside; what it says of the keyring goes out, so the
            // person is told to unlock it rather than to change their models.
            cause = error.cause();
        } catch (...) {
        }
        if (inputs.credentialRead)
            inputs.credentialRead();
        if (!lease)
            throw revoked(inputs) ? Error::selectionInvalid() : Error::credentialUnavailable(cause);
        std::optional<StageBuildOutput<Engine>> output;
        std::exception_ptr failure;
        try {
            auto building = buildWithLease(inputs, factory, lease);
            output.emplace(co_await std::move(building));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            auto releasing = releaseToEnd(inputs.executor, std::move(lease));
            co_await std::move(releasing);
            std::rethrow_exception(failure);
        }
        // Revoked while the engine was made: the engine is torn down, then the lease released.
        if (revoked(inputs)) {
            auto retiring = output->retire();
            co_await std::move(retiring);
            throw Error::selectionInvalid();
        }
        co_return std::move(*output);
    }

    providers::ResolvedProviderContext context{resolution.snapshot, nullptr, nullptr, inputs.usageSink,
                                               inputs.direction};
    auto making = makeEngine(inputs, factory, std::move(context));
    StageBuildOutput<Engine> output;
    output.snapshot = resolution.snapshot;
    output.engine = co_await std::move(making);
    output.executor = inputs.executor;
    if (revoked(inputs)) {
        auto retiring = output.retire();
        co_await std::move(retiring);
        throw Error::selectionInvalid();
    }
    co_return output;
}

SessionEngineResolverError mapBuildFailure(std::exception_ptr error,
                                           const providers::SessionStageAssignment& assignment)
{
    const providers::ProviderFailureModelIdentity identity{
        assignment.stage, assignment.profileID, assignment.profileRevision, assignment.providerID, assignment.modelID};
    const auto wrap = [&](const providers::ModelProviderFailure& failure) {
        return Error(providers::ProviderStartupFailure(
            failure, identity.matches(failure) ? std::optional(identity) : std::nullopt));
    };
    try {
        std::rethrow_exception(error);
    } catch (const providers::ProviderStartupFailure& failure) {
        return wrap(failure.failure);
    } catch (const providers::ModelProviderFailure& failure) {
        return wrap(failure);
    } catch (const SessionEngineResolverError& failure) {
        return failure;
    } catch (...) {
        return Error::preflightUnavailable();
    }
}

std::shared_ptr<void> KeyringWaits::add(std::function<void()> end)
{
    std::lock_guard lock(mutex_);
    const auto id = next_++;
    ends_.emplace(id, std::move(end));
    // Taken back by the wait that is over, should it outlive this registry or not.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard taken(mutex_);
        ends_.erase(id);
    });
}

bool KeyringWaits::endAll()
{
    std::map<std::uint64_t, std::function<void()>> ending;
    {
        std::lock_guard lock(mutex_);
        ending.swap(ends_);
    }
    for (auto& [id, end] : ending)
        end();
    return !ending.empty();
}

void KeyringWaitNotice::begin(KeyringWaitKind kind)
{
    std::lock_guard lock(mutex_);
    if (begun_ || ended_)
        return;
    begun_ = true;
    kind_ = kind;
    if (tell_)
        tell_(true, kind);
}

void KeyringWaitNotice::end()
{
    std::lock_guard lock(mutex_);
    if (ended_)
        return;
    ended_ = true;
    if (begun_ && tell_)
        tell_(false, kind_);
}

template <class Engine>
StagePreflight<Engine> StagePreflight<Engine>::start(StageBuildInputs inputs, StageEngineFactory<Engine> factory,
                                                     runtime::BootClock::duration deadline,
                                                     std::shared_ptr<runtime::Clock> clock)
{
    StagePreflight preflight;
    const auto executor = inputs.executor;
    const auto stage = inputs.resolution.snapshot.assignment.stage;
    const auto keyringWait = inputs.keyringWait;
    const auto keyringDialogWait = inputs.keyringDialogWait;
    const auto keyringWaits = inputs.keyringWaits;
    auto notice = std::make_shared<KeyringWaitNotice>(inputs.keyringWaiting);
    preflight.notice_ = notice;
    // Only a cloud stage reads a key; every other stage has read what it needs from the start.
    runtime::OneShot<void> keyRead;
    if (inputs.resolution.cloudCredential && inputs.resolution.cloudOrigin)
        inputs.credentialRead = [read = keyRead.completer(), notice] {
            read.complete();
            notice->end();
        };
    else
        keyRead.complete();
    // The keyring shows its unlock dialog while the key is still to be read: the start waits for the
    // person from then on, and says so at once rather than at its deadline. A key the keyring gives
    // without asking is never told as a wait.
    if (!keyRead.isCompleted())
        preflight.unlockShown_ = platform::keychain::AskingToUnlock::watch(
            [notice, keyRead, stage, seen = std::make_shared<std::atomic<bool>>(false)] {
                if (keyRead.isCompleted())
                    return;
                if (!seen->exchange(true))
                    log::info(log::Category::recovery,
                              "session preflight sees the keyring's unlock dialog stage={} "
                              "past_deadline={}",
                              toString(stage), notice->begun());
                notice->begin(KeyringWaitKind::unlockDialog);
            });
    // The person may end a start still reading its key (a stop while the keyring's dialog is open,
    // the quit) before they answer: the outcome is decided then, and a late key is given back.
    if (keyringWaits && !keyRead.isCompleted())
        preflight.endable_ = keyringWaits->add([gate = preflight.gate_.completer(), stage] {
            if (gate.complete(std::unexpected(
                    Error::credentialUnavailable(platform::keychain::KeychainFailureCause::lockedOrUnresponsive))))
                log::info(log::Category::recovery, "session preflight stopped waiting for the keyring stage={}",
                          toString(stage));
        });
    preflight.build_ = runtime::Task<void>::spawn(
        executor,
        [gate = preflight.gate_.completer(), inputs = std::move(inputs),
         factory = std::move(factory)]() -> runtime::Awaitable<void> {
            // Losing the race cancels this task: its next await fails, and the build gives back what
            // it holds through disposal that starts before that await, in a task of its own.
            StageOutcome<Engine> outcome;
            try {
                auto building = buildStage<Engine>(inputs, factory);
                outcome = co_await std::move(building);
            } catch (...) {
                outcome =
                    std::unexpected(mapBuildFailure(std::current_exception(), inputs.resolution.snapshot.assignment));
            }
            if (!gate.complete(outcome) && outcome) {
                auto retiring = outcome->retire();
                co_await std::move(retiring);
            }
        });
    preflight.deadline_ = runtime::Task<void>::spawn(
        executor,
        [gate = preflight.gate_.completer(), clock, deadline, keyRead, keyringWait, keyringDialogWait, notice, executor,
         stage]() -> runtime::Awaitable<void> {
            try {
                auto sleeping = clock->sleepFor(deadline);
                co_await std::move(sleeping);
                // The key is still being read: the keyring may be showing the person its unlock
                // dialog. The start waits for their answer (the keychain gives a call up after its
                // own time-out), and the rest of the build then has its deadline anew.
                if (!keyRead.isCompleted()) {
                    log::info(log::Category::recovery, "session preflight waits for the keyring stage={}",
                              toString(stage));
                    // Told as ended however the wait ends, cancelled with the race included.
                    struct Ends {
                        std::shared_ptr<KeyringWaitNotice> notice;
                        ~Ends() { notice->end(); }
                    } const ends{notice};
                    // Behind the dialog that makes the login's keyring, nothing is locked.
                    notice->begin(platform::keychain::MakingAKeyring::now() ? KeyringWaitKind::keyringBeingMade
                                                                            : KeyringWaitKind::unlockDialog);
                    auto waiting = awaitKeyRead(executor, clock, keyRead, keyringWait, keyringDialogWait);
                    const auto notRead = co_await std::move(waiting);
                    notice->end();
                    if (notRead) {
                        gate.complete(std::unexpected(Error::credentialUnavailable(*notRead)));
                        co_return;
                    }
                    auto rest = clock->sleepFor(deadline);
                    co_await std::move(rest);
                }
            } catch (...) {
                // Cut short by cancellation: the offer below is refused anyway once the race is decided.
            }
            gate.complete(std::unexpected(Error::preflightUnavailable()));
        });
    return preflight;
}

template <class Engine>
runtime::Awaitable<StageOutcome<Engine>> StagePreflight<Engine>::outcome()
{
    std::optional<StageOutcome<Engine>> result;
    try {
        auto waiting = detail::awaitUncancellable(gate_);
        result.emplace(co_await std::move(waiting));
    } catch (const runtime::AbandonedWaitError&) {
        // Both tasks were dropped with their executor before either offered anything.
        result.emplace(std::unexpected(Error::preflightUnavailable()));
    }
    endable_.reset();
    unlockShown_.reset();
    if (notice_)
        notice_->end();
    deadline_.cancel();
    build_.cancel();
    co_return std::move(*result);
}

template <class Engine>
runtime::Awaitable<StageOutcome<Engine>> preflightStage(StageBuildInputs inputs, StageEngineFactory<Engine> factory,
                                                        runtime::BootClock::duration deadline,
                                                        std::shared_ptr<runtime::Clock> clock)
{
    auto preflight = StagePreflight<Engine>::start(std::move(inputs), std::move(factory), deadline, std::move(clock));
    auto waiting = preflight.outcome();
    co_return co_await std::move(waiting);
}

template class StagePreflight<core::TranscriptionEngine>;
template class StagePreflight<core::TranslationEngine>;
template runtime::Awaitable<StageBuildOutput<core::TranscriptionEngine>>
    buildStage(StageBuildInputs, StageEngineFactory<core::TranscriptionEngine>);
template runtime::Awaitable<StageBuildOutput<core::TranslationEngine>>
    buildStage(StageBuildInputs, StageEngineFactory<core::TranslationEngine>);
template runtime::Awaitable<StageOutcome<core::TranscriptionEngine>>
    preflightStage(StageBuildInputs, StageEngineFactory<core::TranscriptionEngine>, runtime::BootClock::duration,
                   std::shared_ptr<runtime::Clock>);
template runtime::Awaitable<StageOutcome<core::TranslationEngine>>
    preflightStage(StageBuildInputs, StageEngineFactory<core::TranslationEngine>, runtime::BootClock::duration,
                   std::shared_ptr<runtime::Clock>);

}  // namespace velmora::models
