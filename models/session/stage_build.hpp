// Turning one resolved stage into a live engine: check the start authority, lease the cloud
// credential, build and check the runtime consent gate, resolve the cloud host, and have the
// registry's factory make the engine. The whole build is raced against a deadline; whatever it
// acquired is given back once when it fails or arrives too late.
#pragma once

#include "consent/credentials/keychain_credential_store.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "models/authority/session_start_authority.hpp"
#include "models/session/session_engine_resolver_error.hpp"
#include "models/session/stage_build_output.hpp"
#include "models/session/stage_resolution.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "usage/records/provider_usage_sink.hpp"

#include <expected>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::models {

template <class Engine>
using StageOutcome = std::expected<StageBuildOutput<Engine>, SessionEngineResolverError>;

// Calls the registry's factory of the engine's stage with the context and nothing else.
template <class Engine>
using StageEngineFactory =
    std::function<runtime::Awaitable<std::shared_ptr<Engine>>(providers::ResolvedProviderContext)>;

// A key read waits for the keyring at most for the keychain's own time-out of a call; the start
// gives up a moment later should that answer never come.
inline constexpr runtime::BootClock::duration keyringWaitBound =
    platform::keychain::defaultKeychainCallTimeout + std::chrono::seconds(5);
// While the keyring's dialog that makes the login's keyring is open, a key read waits for the
// person up to the keychain's bound of that dialog; the start a moment longer.
inline constexpr runtime::BootClock::duration keyringDialogWaitBound =
    platform::keychain::DeadlineKeychainBackend::defaultKeyringDialogTimeout + std::chrono::seconds(5);

// The starts still reading a key from the keyring (its unlock dialog may be open), which the person
// may end (a stop, the quit) before answering it. The dialog stays with the keyring: GNOME Keyring 42
// aborts when a program dismisses an unlock prompt it opened. Any thread.
class KeyringWaits {
public:
    // `end` ends one wait; the returned token takes it back when the wait is over.
    std::shared_ptr<void> add(std::function<void()> end);
    // Ends every wait now; true when there was one.
    bool endAll();

private:
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> ends_;
};

// What a start waits for: the person's answer to the keyring's unlock dialog, or to its dialog that
// makes the login's keyring (a save asked for it; nothing is locked then).
enum class KeyringWaitKind { unlockDialog, keyringBeingMade };

// What the person is told of one start's wait for the keyring: begun once (its unlock dialog shows,
// or the deadline passes with the key still being read), ended once. Any thread.
class KeyringWaitNotice {
public:
    explicit KeyringWaitNotice(std::function<void(bool, KeyringWaitKind)> tell) : tell_(std::move(tell)) { }
    // Tells true with `kind`, unless begun or ended already.
    void begin(KeyringWaitKind kind);
    // Tells false (with the kind it began with) when begun; nothing is told after it.
    void end();
    bool begun() const
    {
        std::lock_guard lock(mutex_);
        return begun_;
    }

private:
    mutable std::mutex mutex_;
    std::function<void(bool, KeyringWaitKind)> tell_;
    KeyringWaitKind kind_ = KeyringWaitKind::unlockDialog;
    bool begun_ = false;
    bool ended_ = false;
};

struct StageBuildInputs {
    StageResolution resolution;
    platform::Uuid sessionID{};
    std::shared_ptr<consent::ModelCredentialStore> credentialStore;
    std::shared_ptr<providers::CloudHostResolving> cloudHostResolver;
    std::shared_ptr<usage::ProviderUsageSink> usageSink;
    core::LanguageDirection direction;
    // Absent: every authority check passes.
    std::optional<SessionStartModelAuthority> startAuthority;
    // Where the build, its deadline and its disposal run.
    runtime::Executor executor;
    // The wall clock the consent gate is judged by.
    std::function<Date()> now = &Date::now;
    // How long past the deadline a start waits for a key still being read from the keychain (the
    // keyring's unlock dialog may be open), beyond the keychain's own time-out of a call.
    runtime::BootClock::duration keyringWait = keyringWaitBound;
    // How long in all it waits while the keyring's dialog that makes the login's keyring is open (a
    // save asked for it): given up then, the key is credentialUnavailable for that dialog
    // (keyringBeingMade), never for a locked keyring.
    runtime::BootClock::duration keyringDialogWait = keyringDialogWaitBound;
    // Told true when the start begins to wait for the keyring (its unlock dialog shows while the key
    // is being read, or the deadline passes first), false when that wait ends; from any thread, in
    // that order; with what it waits for.
    std::function<void(bool, KeyringWaitKind)> keyringWaiting;
    // Optional: where the person's stop reaches such a wait.
    std::shared_ptr<KeyringWaits> keyringWaits;
    // Called once the cloud credential's lease was taken or refused; set by the preflight.
    std::function<void()> credentialRead;
};

// The build itself: the output, or a thrown error (a SessionEngineResolverError of its own, or
// the factory's error unchanged). Nothing it acquired outlives a failure.
template <class Engine>
runtime::Awaitable<StageBuildOutput<Engine>> buildStage(StageBuildInputs inputs, StageEngineFactory<Engine> factory);

// The build and a deadline, each in a task of its own, offering their outcome to a one-shot gate;
// the first offer decides. The deadline does not count the time a cloud stage's key is read while
// the keyring keeps it waiting (an unlock dialog open): a start waits for the person's answer, told
// from the moment the dialog shows, up to
// keyringWait past the deadline, and then gives the rest of the build the deadline again; the key
// not read by then is credentialUnavailable for a keyring locked or not answering. A late output is retired by the
// build task, a late failure dropped. When their executor drops both tasks before either offers, the outcome is
// preflightUnavailable.
template <class Engine>
class StagePreflight {
public:
    // Starts both tasks at once.
    static StagePreflight start(StageBuildInputs inputs, StageEngineFactory<Engine> factory,
                                runtime::BootClock::duration deadline, std::shared_ptr<runtime::Clock> clock);

    // The first offer: at the latest when the deadline passes, whatever the caller's cancellation.
    // Then cancels both tasks. Await once.
    runtime::Awaitable<StageOutcome<Engine>> outcome();

private:
    runtime::OneShot<StageOutcome<Engine>> gate_;
    runtime::Task<void> build_;
    runtime::Task<void> deadline_;
    // Registered with the inputs' KeyringWaits while the key is still to be read.
    std::shared_ptr<void> endable_;
    // Watches the keyring's unlock dialog while the key is still to be read.
    std::shared_ptr<void> unlockShown_;
    std::shared_ptr<KeyringWaitNotice> notice_;
};

// Start and outcome in one; never throws.
template <class Engine>
runtime::Awaitable<StageOutcome<Engine>> preflightStage(StageBuildInputs inputs, StageEngineFactory<Engine> factory,
                                                        runtime::BootClock::duration deadline,
                                                        std::shared_ptr<runtime::Clock> clock);

// A build failure as the stage's error: provider failures carry the stage's model identity when
// they concern its stage, profile and provider; resolver errors pass; anything else, cancellation
// included, is preflightUnavailable.
SessionEngineResolverError mapBuildFailure(std::exception_ptr error,
                                           const providers::SessionStageAssignment& assignment);

extern template class StagePreflight<core::TranscriptionEngine>;
extern template class StagePreflight<core::TranslationEngine>;

}  // namespace velmora::models
