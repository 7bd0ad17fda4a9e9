#include "app/shell/single_instance.hpp"

#include "app/shell/instance_client.hpp"
#include "app/shell/instance_listener.hpp"
#include "runtime/clock.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace velmora::app {

namespace {

using Clock = runtime::BootClock;

void pause(std::chrono::milliseconds length)
{
    const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    ::nanosleep(&pause, nullptr);
}

}  // namespace

RunningInstance::RunningInstance(InstanceLock lock, std::unique_ptr<InstanceListener> listener)
    : lock_(std::make_unique<InstanceLock>(std::move(lock))), listener_(std::move(listener))
{
}

RunningInstance::RunningInstance(RunningInstance&&) noexcept = default;

RunningInstance::~RunningInstance() = default;

int RunningInstance::requests() const { return listener_ ? listener_->requests() : -1; }

bool RunningInstance::listening() const { return listener_ && listener_->listening(); }

void RunningInstance::answer(const std::function<void()>& showPanel)
{
    if (!listener_)
        return;
    const auto asked = listener_->takeRequests();
    if (asked.empty())
        return;
    showPanel();
    for (const int fd : asked) {
        (void)::send(fd, shownAnswer.data(), shownAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
}

void RunningInstance::stopListening()
{
    if (!listener_ || !listener_->listening())
        return;
    // First the record: a launch whose request is closed unanswered reads that this one quits.
    lock_->writeRecord(InstanceRecord::State::quitting);
    listener_->stop();
}

std::expected<std::variant<RunningInstance, AnotherInstance>, ClaimError>
claimInstance(const std::filesystem::path& dataFolder, InstanceWaits waits)
{
    auto lock = InstanceLock::open(dataFolder);
    if (!lock)
        return std::unexpected(lock.error());
    const auto endDeadline = Clock::now() + waits.end;
    std::optional<pid_t> known;
    // Since when the holder takes no connection (its backlog full), while it does not.
    Clock::time_point busySince{};
    bool busy = false;
    // Since when nobody listens although the record (as it is since then) does not say quitting.
    Clock::time_point quietSince{};
    bool quiet = false;
    InstanceRecord lastRecord;
    for (;;) {
        const auto held = lock->tryHold();
        if (!held)
            return std::unexpected(ClaimError{held.error(), dataFolder, std::nullopt});
        if (*held) {
            std::unique_ptr<InstanceListener> listener;
            if (const auto folder = lock->preparePrivateFolder()) {
                if (auto started = InstanceListener::start(*folder, waits.request))
                    listener = std::move(*started);
            }
            // Without a socket the exclusion still keeps a second instance out; later launches say
            // that they cannot reach this one.
            lock->writeRecord(listener ? InstanceRecord::State::listening : InstanceRecord::State::withoutSocket);
            return RunningInstance(std::move(*lock), std::move(listener));
        }
        const auto record = lock->readRecord();
        if (record.process)
            known = record.process;
        if (record != lastRecord)
            quiet = false;
        lastRecord = record;
        if (record.state == InstanceRecord::State::withoutSocket)
            return AnotherInstance{AnotherInstance::Outcome::unreachable, record.process};
        const auto asked = askToShowPanel(lock->folder(), waits.answer);
        const auto process = asked.process ? asked.process : record.process;
        const auto now = Clock::now();
        switch (asked.reply) {
        case Reply::answered: return AnotherInstance{AnotherInstance::Outcome::answered, process};
        case Reply::silent: return AnotherInstance{AnotherInstance::Outcome::notAnswering, process};
        case Reply::unreachable: return AnotherInstance{AnotherInstance::Outcome::unreachable, process};
        case Reply::busy:
            if (!std::exchange(busy, true))
                busySince = now;
            else if (now - busySince >= waits.answer)
                return AnotherInstance{AnotherInstance::Outcome::notAnswering, process};
            break;
        case Reply::nobodyListens:
        case Reply::closed:
            busy = false;
            // Quitting: it ends within its bounds. Without a record of its own yet, a new holder
            // is still making its socket. Said to listen while nobody does: its socket is gone
            // (or a new holder's record is late), told once the record stays so for a while.
            if (record.state == InstanceRecord::State::listening) {
                if (!std::exchange(quiet, true))
                    quietSince = now;
                else if (now - quietSince >= waits.answer)
                    return AnotherInstance{AnotherInstance::Outcome::unreachable, known};
            }
            break;
        }
        if (now >= endDeadline)
            return AnotherInstance{record.state == InstanceRecord::State::quitting
                                       ? AnotherInstance::Outcome::notEnding
                                       : AnotherInstance::Outcome::unreachable,
                                   known};
        pause(std::chrono::milliseconds(10));
    }
}

}  // namespace velmora::app
