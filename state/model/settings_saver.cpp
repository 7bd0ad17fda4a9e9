#include "state/model/settings_saver.hpp"

#include "platform/log/log.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/post.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

namespace velmora::state {

std::shared_ptr<SettingsSaver> SettingsSaver::start(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                                    std::shared_ptr<defaults::UserDefaults> settings)
{
    return start(std::move(main), std::move(clock), std::move(settings), Options{});
}

std::shared_ptr<SettingsSaver> SettingsSaver::start(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                                    std::shared_ptr<defaults::UserDefaults> settings, Options options)
{
    runtime::MainThread::assertCurrent();
    std::shared_ptr<SettingsSaver> saver(
        new SettingsSaver(std::move(main), std::move(clock), std::move(settings), options));
    std::weak_ptr<SettingsSaver> weak = saver;
    // Told on any thread, of a deferred change or of a write that put them on disk; handled on main.
    saver->settings_->setDeferredSaver([weak, main = saver->main_] {
        boost::asio::post(main, [weak] {
            if (auto self = weak.lock())
                self->kick();
        });
    });
    if (!saver->settings_->unsavedKeys().empty())
        saver->kick();
    if (saver->options_.madeAgainLook)
        saver->following_ = runtime::Task<void>::spawn(saver->main_, [weak] { return followMadeAgain(weak); });
    return saver;
}

runtime::Awaitable<void> SettingsSaver::followMadeAgain(std::weak_ptr<SettingsSaver> weak)
{
    for (;;) {
        std::shared_ptr<runtime::Clock> clock;
        runtime::BootClock::duration look{};
        if (auto self = weak.lock(); self && !self->stopped_) {
            clock = self->clock_;
            look = *self->options_.madeAgainLook;
        } else {
            co_return;
        }
        auto sleeping = clock->sleepFor(look);
        co_await std::move(sleeping);
        auto self = weak.lock();
        if (!self || self->stopped_)
            co_return;
        // On the saver's thread, one after the other with its attempts: a stuck disk hangs nothing else.
        runtime::OneShot<bool> looked;
        self->pool_.post([settings = self->settings_, wait = self->options_.attemptWait, done = looked.completer()] {
            done.complete(settings->writeBackIfMadeAgain(wait).value_or(false));
        });
        self.reset();
        try {
            auto waiting = looked.wait();
            (void)co_await std::move(waiting);
        } catch (const runtime::AbandonedWaitError&) {
            co_return;
        }
    }
}

SettingsSaver::SettingsSaver(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                             std::shared_ptr<defaults::UserDefaults> settings, Options options)
    : main_(std::move(main)), clock_(std::move(clock)), settings_(std::move(settings)), options_(options)
{
}

SettingsSaver::~SettingsSaver()
{
    if (stopped_)
        return;
    stop();
    logUnsaved();
}

void SettingsSaver::stop()
{
    stopped_ = true;
    settings_->setDeferredSaver(nullptr);
    if (saving_)
        saving_->cancel();
    if (following_)
        following_->cancel();
}

void SettingsSaver::logUnsaved() const
{
    if (const auto unsaved = settings_->unsavedKeys(); !unsaved.empty())
        log::error(log::Category::recovery, "settings not saved at exit count={} keys={}", unsaved.size(),
                   fmt::join(unsaved, ","));
}

void SettingsSaver::saveBeforeExit(std::chrono::milliseconds bound)
{
    runtime::MainThread::assertCurrent();
    if (stopped_)
        return;
    stop();
    if (!settings_->unsavedKeys().empty()) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // The lock wait leaves part of the bound to the write itself. Detached: a write that hangs
        // on a stuck disk must not hold the exit, and the process ends around it.
        std::thread([settings = settings_, wait = bound * 4 / 5, done] {
            (void)settings->saveDeferred(wait);
            done->set_value();
        }).detach();
        finished.wait_for(bound);
    }
    logUnsaved();
}

void SettingsSaver::kick()
{
    runtime::MainThread::assertCurrent();
    if (stopped_)
        return;
    if (settings_->unsavedKeys().empty()) {
        // Whoever wrote them, every change is on disk: nothing is left to tell or to wait for.
        underWaySince_.reset();
        tell({});
        if (running_ && pausing_) {
            saving_->cancel();
            running_ = false;
            pausing_ = false;
        }
        return;
    }
    if (running_)
        return;
    running_ = true;
    const auto generation = ++runs_;
    std::weak_ptr<SettingsSaver> weak = weak_from_this();
    saving_ = runtime::Task<void>::spawn(main_, [weak, generation] { return run(weak, generation); });
}

namespace {

// For the log: why the changes are not on disk yet, as a code.
std::string_view causeCode(const SettingsSaver::Notice& notice)
{
    if (notice.refusedFolder)
        return "refusedFolder";
    if (notice.folderProblem) {
        switch (notice.folderProblem->kind) {
        case SettingsFolderProblem::Kind::full: return "full";
        case SettingsFolderProblem::Kind::readOnly: return "readOnly";
        case SettingsFolderProblem::Kind::notWritable: return "notWritable";
        case SettingsFolderProblem::Kind::lockNameTaken: return "lockNameTaken";
        case SettingsFolderProblem::Kind::movedAway: return "movedAway";
        }
    }
    if (notice.delay) {
        switch (*notice.delay) {
        case SettingsWriteDelay::heldByAnotherProgram: return "heldByAnotherProgram";
        case SettingsWriteDelay::writeFailed: return "writeFailed";
        case SettingsWriteDelay::stillWriting: return "stillWriting";
        }
    }
    return "unknown";
}

}  // namespace

void SettingsSaver::tell(Notice notice)
{
    if (notice_ == notice)
        return;
    const bool notSavedBefore = notice_.notSaved;
    const bool refusedBefore = notice_.refusedFolder.has_value();
    notice_ = std::move(notice);
    if (notice_.notSaved && !notSavedBefore)
        log::warning(log::Category::recovery, "settings not saved yet count={} cause={}",
                     settings_->unsavedKeys().size(), causeCode(notice_));
    else if (!notice_.notSaved && notSavedBefore)
        log::info(log::Category::recovery, "settings saved after an earlier failure");
    if (notice_.refusedFolder && !refusedBefore)
        log::warning(log::Category::recovery,
                     "settings write refused by a folder; tried again once its permissions change");
    if (onChange_)
        onChange_(notice_);
}

namespace {

// A settings folder that no retry gets past until the person acts on it (full, read-only, not
// theirs to write, its lock's name taken), as it stands now: on the saver's thread.
std::optional<SettingsFolderProblem> folderProblem(const std::error_code& failure, const std::filesystem::path& file)
{
    const auto obstacle = defaults::writeObstacle(file, failure);
    if (!obstacle)
        return std::nullopt;
    using Kind = SettingsFolderProblem::Kind;
    switch (obstacle->kind) {
    case defaults::WriteObstacle::Kind::full: return SettingsFolderProblem{Kind::full, obstacle->place};
    case defaults::WriteObstacle::Kind::readOnly: return SettingsFolderProblem{Kind::readOnly, obstacle->place};
    case defaults::WriteObstacle::Kind::notWritable: return SettingsFolderProblem{Kind::notWritable, obstacle->place};
    case defaults::WriteObstacle::Kind::lockNameTaken:
        return SettingsFolderProblem{Kind::lockNameTaken, obstacle->place};
    case defaults::WriteObstacle::Kind::movedAway: return SettingsFolderProblem{Kind::movedAway, obstacle->place};
    }
    return std::nullopt;
}

}  // namespace

runtime::Awaitable<void> SettingsSaver::markOverdue(std::weak_ptr<SettingsSaver> weak, std::uint64_t attempt,
                                                    std::shared_ptr<runtime::Clock> clock,
                                                    runtime::BootClock::time_point at)
{
    co_await clock->sleepUntil(at);
    if (auto self = weak.lock(); self && !self->stopped_ && self->attempting_ && self->attempt_ == attempt &&
        !self->settings_->unsavedKeys().empty())
        self->tell({.notSaved = true, .delay = SettingsWriteDelay::stillWriting});
}

runtime::Awaitable<void> SettingsSaver::run(std::weak_ptr<SettingsSaver> weak, std::uint64_t generation)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    const auto options = self->options_;
    auto pause = options.firstPause;
    auto pauseAfterLock = options.firstPauseAfterLock;
    // Another run took over (this one was cancelled in its pause, which may have ended meanwhile).
    const auto current = [&] { return self && self->runs_ == generation && !self->stopped_; };
    // The last attempt was refused by a folder: no lock will let another pass, only a change of
    // the folder's permissions, which is looked at before the next attempt.
    bool refused = false;
    for (;;) {
        // A change made while the last write ran is in this one.
        if (self->settings_->unsavedKeys().empty()) {
            self->running_ = false;
            self->underWaySince_.reset();
            self->tell({});
            co_return;
        }
        // A file that could not be read is never written over: the launch notice says so already.
        if (self->settings_->loadStatus() == defaults::LoadStatus::readFailed) {
            self->running_ = false;
            co_return;
        }
        runtime::BootClock::duration wait{};
        if (refused) {
            // On the saver's thread, where a stuck disk hangs nothing else.
            runtime::OneShot<std::optional<std::filesystem::path>> look;
            self->pool_.post([file = self->settings_->file(), done = look.completer()] {
                done.complete(defaults::untrustedFolder(file));
            });
            self.reset();
            std::optional<std::filesystem::path> still;
            try {
                auto looking = look.wait();
                still = co_await std::move(looking);
            } catch (const runtime::AbandonedWaitError&) {
                co_return;
            }
            self = weak.lock();
            if (!current())
                co_return;
            if (still) {
                // As it was, or another folder on the way refuses now: the person is told which.
                self->tell({.notSaved = true, .refusedFolder = std::move(still)});
                wait = options.refusedFolderLook;
            } else {
                refused = false;
            }
        }
        if (!refused) {
            struct Outcome {
                std::error_code failure;
                std::optional<std::filesystem::path> refusedFolder;
                std::optional<SettingsFolderProblem> folderProblem;
            };
            runtime::OneShot<Outcome> attempt;
            self->pool_.post([settings = self->settings_, wait = options.attemptWait, done = attempt.completer()] {
                const auto saved = settings->saveDeferred(wait);
                Outcome outcome;
                if (!saved) {
                    outcome.failure = saved.error();
                    if (outcome.failure == defaults::WriteError::untrustedFolder)
                        outcome.refusedFolder = defaults::untrustedFolder(settings->file());
                    else
                        outcome.folderProblem = folderProblem(outcome.failure, settings->file());
                }
                done.complete(std::move(outcome));
            });
            const auto number = ++self->attempt_;
            self->attempting_ = true;
            if (!self->underWaySince_)
                self->underWaySince_ = self->clock_->now();
            auto overdue = runtime::Task<void>::spawn(
                self->main_, [weak, number, clock = self->clock_, at = *self->underWaySince_ + options.writeOverdue] {
                    return markOverdue(weak, number, clock, at);
                });
            self.reset();
            Outcome outcome;
            try {
                auto waiting = attempt.wait();
                outcome = co_await std::move(waiting);
            } catch (const runtime::AbandonedWaitError&) {
                overdue.cancel();
                co_return;
            }
            overdue.cancel();
            self = weak.lock();
            if (self)
                self->attempting_ = false;
            if (!current())
                co_return;
            if (!outcome.failure) {
                self->underWaySince_.reset();
                pause = options.firstPause;
                pauseAfterLock = options.firstPauseAfterLock;
                continue;
            }
            // Nothing failed: another write of this process holds the settings, and may carry these
            // changes with it. Told only once the changes have waited too long for it.
            const bool underWay = outcome.failure == defaults::WriteError::ownWriteUnderWay;
            if (!underWay)
                self->underWaySince_.reset();
            if (underWay) {
                if (self->underWaySince_ && self->clock_->now() >= *self->underWaySince_ + options.writeOverdue)
                    self->tell({.notSaved = true, .delay = SettingsWriteDelay::stillWriting});
                wait = pauseAfterLock;
                pauseAfterLock = std::min(pauseAfterLock * 2, options.longestPauseAfterLock);
            } else if (outcome.refusedFolder) {
                refused = true;
                self->tell({.notSaved = true, .refusedFolder = std::move(outcome.refusedFolder)});
                wait = options.refusedFolderLook;
            } else if (outcome.failure == std::errc::resource_unavailable_try_again ||
                       outcome.failure == defaults::WriteError::folderMovedAway) {
                // Soon again: the change goes to disk soon after the lock is let go, or the folder
                // is put back, and an attempt finds either at little cost.
                const auto delay =
                    outcome.folderProblem ? std::nullopt : std::optional(SettingsWriteDelay::heldByAnotherProgram);
                self->tell({.notSaved = true, .folderProblem = std::move(outcome.folderProblem), .delay = delay});
                wait = pauseAfterLock;
                pauseAfterLock = std::min(pauseAfterLock * 2, options.longestPauseAfterLock);
            } else {
                // Also a refusal whose folder no longer refused when it was looked at just after.
                const auto delay =
                    outcome.folderProblem ? std::nullopt : std::optional(SettingsWriteDelay::writeFailed);
                self->tell({.notSaved = true, .folderProblem = std::move(outcome.folderProblem), .delay = delay});
                log::warning(log::Category::recovery, "settings write failed code={}", outcome.failure.value());
                wait = pause;
                pause = std::min(pause * 2, options.longestPause);
            }
        }
        const auto clock = self->clock_;
        self->pausing_ = true;
        self.reset();
        auto sleeping = clock->sleepFor(wait);
        co_await std::move(sleeping);
        self = weak.lock();
        if (!current())
            co_return;
        self->pausing_ = false;
    }
}

}  // namespace velmora::state
