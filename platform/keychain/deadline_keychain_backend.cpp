#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/login_keyring.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::platform::keychain {
namespace {

using namespace std::chrono_literals;

// CLOCK_BOOTTIME keeps counting while the machine sleeps; condition variables wait on the
// monotonic clock, which does not, so waits are sliced and checked against this clock.
std::chrono::nanoseconds bootTime()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
constexpr auto maximumWaitSlice = 1s;

struct Job {
    virtual ~Job() = default;
    virtual void run(KeychainItemBackend& backend) = 0;
    // How the call failed; read once `done` is set.
    virtual std::optional<KeychainBackendError> failure() const = 0;
    bool abandoned = false;  // the caller gave up; guarded by State::mutex
    bool done = false;  // guarded by State::mutex
    // The account a store writes, which is taken back when the caller was told it failed.
    std::optional<std::string> storedAccount;
};

template <class T, class F>
struct TypedJob final : Job {
    explicit TypedJob(F work) : work(std::move(work)) { }
    void run(KeychainItemBackend& backend) override
    {
        try {
            result.emplace(work(backend));
        } catch (...) {
            result.emplace(std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, "exception", 0}));
        }
    }
    std::optional<KeychainBackendError> failure() const override
    {
        return result && !*result ? std::optional(result->error()) : std::nullopt;
    }
    F work;
    // Written by the worker before `done` is set; read by the caller only after it saw `done`.
    std::optional<KeychainResult<T>> result;
};

// Stands for a take-back while it runs: no caller waits for it, so one that times out behind it
// moves the queue on to a new worker.
struct TakeBackJob final : Job {
    TakeBackJob() { abandoned = true; }
    void run(KeychainItemBackend&) override { }
    std::optional<KeychainBackendError> failure() const override { return std::nullopt; }
};

// A store whose caller was told it failed may still have written: given up at its deadline, or
// failed while the keychain had not answered (the bus's own time-out). Its item is deleted, once
// the keychain answers, so that a save reported failed leaves no key; a removal that again gets no
// answer is tried again, up to a bound, after which the next launch's clean-up removes the item.
constexpr int maximumTakeBackAttempts = 20;

bool mayHaveWritten(const Job& job)
{
    if (!job.storedAccount)
        return false;
    const auto failure = job.failure();
    return failure ? mayStillTakeEffect(*failure) : job.abandoned;
}

void takeBack(KeychainItemBackend& backend, const std::string& account)
{
    for (int attempt = 0; attempt < maximumTakeBackAttempts; ++attempt) {
        const auto removed = backend.remove(account);
        if (removed || !mayStillTakeEffect(removed.error()))
            return;
    }
}

// One thread and the calls queued for it; every field is guarded by State::mutex.
struct Worker {
    std::deque<std::shared_ptr<Job>> queue;
    std::shared_ptr<Job> running;
    // Left to a call whose caller gave up: it takes no further call and ends once that one returns.
    bool abandoned = false;
    bool stopping = false;
    std::condition_variable jobQueued;
    std::thread thread;
};

}  // namespace

struct DeadlineKeychainBackend::State {
    explicit State(BackendFactory makeBackend) : makeBackend(std::move(makeBackend)) { }

    BackendFactory makeBackend;
    std::mutex mutex;
    std::condition_variable jobDone;
    std::shared_ptr<Worker> current;
    std::size_t abandonedWorkers = 0;
};

namespace {

void runWorker(std::shared_ptr<DeadlineKeychainBackend::State> state, std::shared_ptr<Worker> worker)
{
    std::shared_ptr<KeychainItemBackend> backend;
    std::unique_lock lock(state->mutex);
    for (;;) {
        worker->jobQueued.wait(lock, [&] { return worker->stopping || worker->abandoned || !worker->queue.empty(); });
        if (worker->stopping || worker->abandoned) {
            break;
        }
        auto job = std::move(worker->queue.front());
        worker->queue.pop_front();
        if (job->abandoned) {
            continue;
        }
        worker->running = job;
        lock.unlock();
        if (!backend) {
            backend = state->makeBackend();
        }
        job->run(*backend);
        lock.lock();
        worker->running.reset();
        job->done = true;
        state->jobDone.notify_all();
        if (mayHaveWritten(*job)) {
            // Before any later call of this worker, so that a later store of the account stands.
            worker->running = std::make_shared<TakeBackJob>();
            lock.unlock();
            takeBack(*backend, *job->storedAccount);
            lock.lock();
            worker->running.reset();
        }
    }
    if (worker->abandoned) {
        --state->abandonedWorkers;
    }
    lock.unlock();
    // The backend goes on this thread, with whatever it holds of the keychain.
    backend.reset();
}

std::shared_ptr<Worker> startWorker(const std::shared_ptr<DeadlineKeychainBackend::State>& state)
{
    auto worker = std::make_shared<Worker>();
    worker->thread = std::thread(runWorker, state, worker);
    return worker;
}

// The current worker is inside a call whose caller gave up: it is left to that call, and the
// calls queued behind it go to a new worker, unless too many are left already.
void abandonHungWorker(DeadlineKeychainBackend::State& state,
                       const std::shared_ptr<DeadlineKeychainBackend::State>& owner)
{
    auto& hung = state.current;
    if (!hung->running || !hung->running->abandoned ||
        state.abandonedWorkers >= DeadlineKeychainBackend::maximumAbandonedWorkers) {
        return;
    }
    hung->abandoned = true;
    ++state.abandonedWorkers;
    hung->jobQueued.notify_all();
    hung->thread.detach();
    auto next = startWorker(owner);
    next->queue = std::move(hung->queue);
    hung = std::move(next);
    hung->jobQueued.notify_all();
}

}  // namespace

DeadlineKeychainBackend::DeadlineKeychainBackend(BackendFactory makeBackend, std::chrono::nanoseconds callTimeout,
                                                 std::chrono::nanoseconds keyringDialogTimeout)
    : state_(std::make_shared<State>(std::move(makeBackend))), callTimeout_(callTimeout),
      keyringDialogTimeout_(keyringDialogTimeout)
{
    std::lock_guard lock(state_->mutex);
    state_->current = startWorker(state_);
}

DeadlineKeychainBackend::DeadlineKeychainBackend(std::shared_ptr<KeychainItemBackend> inner,
                                                 std::chrono::nanoseconds callTimeout,
                                                 std::chrono::nanoseconds keyringDialogTimeout)
    : DeadlineKeychainBackend([inner = std::move(inner)] { return inner; }, callTimeout, keyringDialogTimeout)
{
}

DeadlineKeychainBackend::~DeadlineKeychainBackend()
{
    std::shared_ptr<Worker> worker;
    bool hung = false;
    {
        std::lock_guard lock(state_->mutex);
        worker = state_->current;
        worker->stopping = true;
        hung = worker->running != nullptr;
        worker->jobQueued.notify_all();
    }
    // A thread stuck in a keychain call cannot be joined in bounded time; it owns its state.
    if (hung) {
        worker->thread.detach();
    } else {
        worker->thread.join();
    }
}

template <class T, class F>
KeychainResult<T> DeadlineKeychainBackend::call(F&& work, std::optional<std::string> storedAccount)
{
    auto job = std::make_shared<TypedJob<T, std::decay_t<F>>>(std::forward<F>(work));
    job->storedAccount = std::move(storedAccount);
    const auto started = bootTime();
    auto deadline = started + callTimeout_;
    const auto dialogDeadline = started + std::max(callTimeout_, keyringDialogTimeout_);
    std::unique_lock lock(state_->mutex);
    state_->current->queue.push_back(job);
    state_->current->jobQueued.notify_one();
    while (!job->done) {
        const auto now = bootTime();
        // The keyring's dialog that makes the login's keyring waits for the person, not for the
        // keyring: the call waits with it (the first save on a login without a keyring completes
        // once the dialog is finished), and has its own time-out from when the dialog was last open.
        if (MakingAKeyring::now() && now < dialogDeadline)
            deadline = std::max(deadline, std::min(now + callTimeout_, dialogDeadline));
        if (now >= deadline) {
            job->abandoned = true;
            abandonHungWorker(*state_, state_);
            // Given up in the keyring's dialog that makes the login's keyring: told as such, never
            // as a keyring that is locked.
            if (MakingAKeyring::now())
                return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::timedOut,
                                                            std::string(loginKeyringDomain), keyringDialogOpen});
            return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::timedOut, {}, 0});
        }
        state_->jobDone.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, maximumWaitSlice));
    }
    return std::move(*job->result);
}

KeychainResult<std::optional<SecretBytes>> DeadlineKeychainBackend::read(std::string_view account)
{
    return call<std::optional<SecretBytes>>(
        [account = std::string(account)](KeychainItemBackend& backend) { return backend.read(account); });
}

KeychainResult<void> DeadlineKeychainBackend::store(std::string_view account, const SecretBytes& secret)
{
    // The job owns a copy: the caller's secret may be gone before a hung call returns.
    auto copy = std::make_shared<SecretBytes>(secret.bytes());
    return call<void>([account = std::string(account),
                       copy = std::move(copy)](KeychainItemBackend& backend) { return backend.store(account, *copy); },
                      std::string(account));
}

KeychainResult<void> DeadlineKeychainBackend::remove(std::string_view account)
{
    return call<void>(
        [account = std::string(account)](KeychainItemBackend& backend) { return backend.remove(account); });
}

KeychainResult<std::vector<std::string>> DeadlineKeychainBackend::listAccounts()
{
    return call<std::vector<std::string>>([](KeychainItemBackend& backend) { return backend.listAccounts(); });
}

KeychainResult<void> DeadlineKeychainBackend::adoptEarlierItem(std::string_view account)
{
    return call<void>(
        [account = std::string(account)](KeychainItemBackend& backend) { return backend.adoptEarlierItem(account); });
}

KeychainResult<bool> DeadlineKeychainBackend::opensWithoutAsking(std::string_view account)
{
    return call<bool>(
        [account = std::string(account)](KeychainItemBackend& backend) { return backend.opensWithoutAsking(account); });
}

}  // namespace velmora::platform::keychain
