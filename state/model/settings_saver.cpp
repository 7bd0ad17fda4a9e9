#include "state/model/settings_saver.hpp"

#include "platform/log/log.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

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
    // Deferred on any thread; saved from main.
    saver->settings_->setDeferredSaver([weak, main = saver->main_] {
        boost::asio::post(main, [weak] {
            if (auto self = weak.lock())
                self->kick();
        });
    });
    if (!saver->settings_->unsavedKeys().empty())
        saver->kick();
    return saver;
}

SettingsSaver::SettingsSaver(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                             std::shared_ptr<defaults::UserDefaults> settings, Options options)
    : main_(std::move(main)), clock_(std::move(clock)), settings_(std::move(settings)), options_(options)
{
}

SettingsSaver::~SettingsSaver()
{
    settings_->setDeferredSaver(nullptr);
    if (saving_)
        saving_->cancel();
    if (const auto unsaved = settings_->unsavedKeys(); !unsaved.empty())
        log::error(log::Category::recovery, "settings not saved at exit count={}", unsaved.size());
}

void SettingsSaver::kick()
{
    runtime::MainThread::assertCurrent();
    if (running_)
        return;
    running_ = true;
    std::weak_ptr<SettingsSaver> weak = weak_from_this();
    saving_ = runtime::Task<void>::spawn(main_, [weak] { return run(weak); });
}

void SettingsSaver::setNotSaved(bool value)
{
    if (notSaved_ == value)
        return;
    notSaved_ = value;
    if (value)
        log::warning(log::Category::recovery, "settings not saved yet count={}", settings_->unsavedKeys().size());
    else
        log::info(log::Category::recovery, "settings saved after an earlier failure");
    if (onChange_)
        onChange_(value);
}

runtime::Awaitable<void> SettingsSaver::run(std::weak_ptr<SettingsSaver> weak)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    const auto options = self->options_;
    auto pause = options.firstPause;
    auto pauseAfterLock = options.firstPauseAfterLock;
    for (;;) {
        // A change made while the last write ran is in this one.
        if (self->settings_->unsavedKeys().empty()) {
            self->running_ = false;
            self->setNotSaved(false);
            co_return;
        }
        // A file that could not be read is never written over: the launch notice says so already.
        if (self->settings_->loadStatus() == defaults::LoadStatus::readFailed) {
            self->running_ = false;
            co_return;
        }
        runtime::OneShot<std::error_code> attempt;
        self->pool_.post([settings = self->settings_, wait = options.attemptWait, done = attempt.completer()] {
            const auto saved = settings->saveDeferred(wait);
            done.complete(saved ? std::error_code{} : saved.error());
        });
        const auto clock = self->clock_;
        self.reset();
        std::error_code failure;
        try {
            auto waiting = attempt.wait();
            failure = co_await std::move(waiting);
        } catch (const runtime::AbandonedWaitError&) {
            co_return;
        }
        self = weak.lock();
        if (!self)
            co_return;
        if (!failure) {
            pause = options.firstPause;
            pauseAfterLock = options.firstPauseAfterLock;
            continue;
        }
        self->setNotSaved(true);
        runtime::BootClock::duration wait{};
        if (failure == std::errc::resource_unavailable_try_again) {
            wait = pauseAfterLock;
            pauseAfterLock = std::min(pauseAfterLock * 2, options.longestPauseAfterLock);
        } else {
            log::warning(log::Category::recovery, "settings write failed code={}", failure.value());
            wait = pause;
            pause = std::min(pause * 2, options.longestPause);
        }
        self.reset();
        auto sleeping = clock->sleepFor(wait);
        co_await std::move(sleeping);
        self = weak.lock();
        if (!self)
            co_return;
    }
}

}  // namespace velmora::state
