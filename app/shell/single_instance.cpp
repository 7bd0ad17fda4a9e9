#include "app/shell/single_instance.hpp"

#include "app/shell/instance_client.hpp"
#include "app/shell/instance_listener.hpp"
#include "runtime/clock.hpp"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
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

// Whether a process of that number runs, as this process sees them (another user's included).
bool runs(pid_t process) { return ::kill(process, 0) == 0 || errno == EPERM; }

}  // namespace

RunningInstance::RunningInstance(InstanceLock lock, int requestsReady, std::chrono::milliseconds requestWait)
    : lock_(std::make_unique<InstanceLock>(std::move(lock))), requestsReady_(requestsReady),
      folderWatch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), requestWait_(requestWait)
{
    listenAndWatch();
}

RunningInstance::RunningInstance(RunningInstance&& other) noexcept
    : lock_(std::move(other.lock_)), listener_(std::move(other.listener_)), former_(std::move(other.former_)),
      requestsReady_(std::exchange(other.requestsReady_, -1)), folderWatch_(std::exchange(other.folderWatch_, -1)),
      watches_(std::move(other.watches_)), loopRuns_(other.loopRuns_), requestWait_(other.requestWait_)
{
}

RunningInstance::~RunningInstance()
{
    // The listener's thread signals `requestsReady_` until it ends.
    listener_.reset();
    for (const int fd : {requestsReady_, folderWatch_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Listens in the held folder's private folder, says so in its record, and watches the folder's path
// (the folder itself, and the one above it, moved or removed).
void RunningInstance::listenAndWatch()
{
    if (requestsReady_ >= 0) {
        if (const auto folder = lock_->preparePrivateFolder()) {
            if (auto started = InstanceListener::start(*folder, requestWait_, requestsReady_))
                listener_ = std::move(*started);
        }
    }
    // Without a socket the exclusion still keeps a second instance out; later launches say that
    // they cannot reach this one.
    lock_->writeRecord(!listener_      ? InstanceRecord::State::withoutSocket
                           : loopRuns_ ? InstanceRecord::State::listening
                                       : InstanceRecord::State::starting);
    watchPath();
}

// Watches every folder on the data folder's path, from the data folder up to the root, on the path
// as named and on the path its links resolve to: each for itself moved or removed, and for the one
// name in it that leads on (in the data folder, the exclusion's). A folder removed while this
// process holds it open says nothing itself (it is not freed): the folder above it tells.
void RunningInstance::watchPath()
{
    if (folderWatch_ < 0)
        return;
    for (const auto& watch : std::exchange(watches_, {}))
        (void)::inotify_rm_watch(folderWatch_, watch.first);
    constexpr std::uint32_t gone = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
    constexpr std::uint32_t names = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ATTRIB;
    std::error_code error;
    const auto named = std::filesystem::absolute(lock_->path(), error).lexically_normal();
    const auto resolved = std::filesystem::weakly_canonical(named, error);
    for (auto folder : {named, resolved}) {
        if (folder.empty())
            continue;
        if (!folder.has_filename())
            folder = folder.parent_path();
        std::string next = instanceExclusionFile(folder).filename().string();
        for (;;) {
            const int watch = ::inotify_add_watch(folderWatch_, folder.c_str(), gone | names);
            if (watch >= 0)
                watches_.emplace_back(watch, next);
            if (!folder.has_filename() || folder.parent_path() == folder)
                break;
            next = folder.filename().string();
            folder = folder.parent_path();
        }
    }
}

int RunningInstance::requests() const { return requestsReady_; }

int RunningInstance::folderChanges() const { return folderWatch_; }

void RunningInstance::loopRuns()
{
    if (std::exchange(loopRuns_, true) || !listening())
        return;
    lock_->writeRecord(InstanceRecord::State::listening);
}

bool RunningInstance::drainFolderChanges()
{
    // Of each folder watched, only what happened at the name that leads on counts: other programs
    // change their own names there all the time.
    bool concerns = false;
    alignas(inotify_event) char events[4096];
    ssize_t read = 0;
    while (folderWatch_ >= 0 && (read = ::read(folderWatch_, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= read;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            const auto leadsOn = [event](const std::pair<int, std::string>& watch) {
                return watch.first == event->wd && (event->len == 0 || watch.second == event->name);
            };
            concerns = concerns || (event->mask & IN_Q_OVERFLOW) != 0 || std::ranges::any_of(watches_, leadsOn);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return concerns;
}

RunningInstance::Followed RunningInstance::followFolder()
{
    // The events only say that something changed: the path is looked at again below.
    if (!drainFolderChanges())
        return Followed::same;
    // Something on the way moved and back, or a link now leads to the same folder: the watches
    // follow the path as it is now. The exclusion's file left its name (removed, moved aside,
    // another put there): the name is held again before a later launch takes it, and the record
    // that went with it written anew, whatever this one does (one that quits is waited for). Its
    // making is an event too, looked at once more.
    bool retook = false;
    for (int round = 0; round < 4 && lock_->stillAtPath(); ++round) {
        watchPath();
        (void)drainFolderChanges();
        if (lock_->exclusionAtName())
            return retook ? Followed::retaken : Followed::same;
        const auto held = lock_->holdAgain();
        if (!held)
            return Followed::lost;
        if (!*held)
            return Followed::takenByAnother;
        lock_->writeRecord(!listener_         ? InstanceRecord::State::withoutSocket
                               : !listening() ? InstanceRecord::State::quitting
                               : loopRuns_    ? InstanceRecord::State::listening
                                              : InstanceRecord::State::starting);
        retook = true;
    }
    // A folder made anew is followed only by one that hands over: one that quits, or has no
    // socket, leaves the new folder to the next launch.
    if (lock_->stillAtPath() || !listening())
        return retook ? Followed::retaken : Followed::same;
    auto opened = InstanceLock::open(lock_->path());
    if (!opened)
        return Followed::lost;
    const auto held = opened->tryHold();
    if (!held)
        return Followed::lost;
    if (!*held)
        return Followed::takenByAnother;
    // Whoever still asks in the folder left behind waits for this process to end; its exclusion
    // stays, so that nothing starts there beside this one.
    lock_->writeRecord(InstanceRecord::State::quitting);
    listener_.reset();
    former_.push_back(std::move(lock_));
    lock_ = std::make_unique<InstanceLock>(std::move(*opened));
    listenAndWatch();
    (void)drainFolderChanges();
    return listener_ ? Followed::retaken : Followed::lost;
}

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
    const auto startDeadline = Clock::now() + waits.start;
    std::optional<pid_t> known;
    // Since when the holder takes no connection (its backlog full), while it does not.
    Clock::time_point busySince{};
    bool busy = false;
    // Since when nobody listens although the record (as it is since then) does not say quitting.
    Clock::time_point quietSince{};
    bool quiet = false;
    InstanceRecord lastRecord;
    // The end of a wait that found no Velmora holding the exclusion: something else holds it when
    // the record names no process that runs.
    const auto endedWaiting = [&](AnotherInstance::Outcome outcome, const InstanceRecord& record) {
        if (!record.process || !runs(*record.process))
            return AnotherInstance{AnotherInstance::Outcome::heldByAnother, lock->exclusionHolder()};
        return AnotherInstance{outcome, known};
    };
    for (;;) {
        const auto held = lock->tryHold();
        if (!held)
            return std::unexpected(ClaimError{held.error(), instanceExclusionFile(dataFolder), std::nullopt});
        if (*held) {
            const int requestsReady = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            return RunningInstance(std::move(*lock), requestsReady, waits.request);
        }
        const auto record = lock->readRecord();
        // A record whose process has ended is a killed holder's: whoever holds the exclusion now
        // has not written its own yet, or is not a Velmora.
        const bool recordRuns = record.process && runs(*record.process);
        if (recordRuns)
            known = record.process;
        if (record != lastRecord)
            quiet = false;
        lastRecord = record;
        if (record.state == InstanceRecord::State::withoutSocket && recordRuns)
            return AnotherInstance{AnotherInstance::Outcome::unreachable, record.process};
        const bool starting = record.state == InstanceRecord::State::starting && recordRuns;
        // One still starting answers once its loop runs: the request waits for that.
        const auto wait = starting
            ? std::max(waits.answer,
                       std::chrono::duration_cast<std::chrono::milliseconds>(startDeadline - Clock::now()))
            : waits.answer;
        const auto asked = askToShowPanel(*lock, wait);
        const auto process = asked.process ? asked.process : record.process;
        const auto now = Clock::now();
        switch (asked.reply) {
        case Reply::answered: return AnotherInstance{AnotherInstance::Outcome::answered, process};
        case Reply::silent:
            return AnotherInstance{lock->readRecord().state == InstanceRecord::State::starting
                                       ? AnotherInstance::Outcome::stillStarting
                                       : AnotherInstance::Outcome::notAnswering,
                                   process};
        case Reply::unreachable: return AnotherInstance{AnotherInstance::Outcome::unreachable, process};
        case Reply::busy:
            if (!std::exchange(busy, true))
                busySince = now;
            else if (starting ? now >= startDeadline : now - busySince >= waits.answer)
                return AnotherInstance{starting ? AnotherInstance::Outcome::stillStarting
                                                : AnotherInstance::Outcome::notAnswering,
                                       process};
            break;
        case Reply::nobodyListens:
        case Reply::closed:
            busy = false;
            // Quitting: it ends within its bounds. Without a record of its own yet, a new holder
            // is still making its socket. Said to listen (or start) while nobody does: its socket is
            // gone (or a new holder's record is late), told once the record stays so for a while.
            if (recordRuns &&
                (record.state == InstanceRecord::State::listening || record.state == InstanceRecord::State::starting)) {
                if (!std::exchange(quiet, true))
                    quietSince = now;
                else if (now - quietSince >= waits.answer)
                    return AnotherInstance{AnotherInstance::Outcome::unreachable, known};
            }
            break;
        }
        if (now >= endDeadline)
            return endedWaiting(record.state == InstanceRecord::State::quitting ? AnotherInstance::Outcome::notEnding
                                                                                : AnotherInstance::Outcome::unreachable,
                                record);
        pause(std::chrono::milliseconds(10));
    }
}

}  // namespace velmora::app
