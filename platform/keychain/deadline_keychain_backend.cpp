#include "platform/keychain/deadline_keychain_backend.hpp"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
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
    bool abandoned = false;  // the caller gave up; guarded by State::mutex
    bool done = false;  // guarded by State::mutex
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
    F work;
    // Written by the worker before `done` is set; read by the caller only after it saw `done`.
    std::optional<KeychainResult<T>> result;
};

}  // namespace

struct DeadlineKeychainBackend::State {
    explicit State(std::shared_ptr<KeychainItemBackend> inner) : inner(std::move(inner)) { }

    std::shared_ptr<KeychainItemBackend> inner;
    std::mutex mutex;
    std::condition_variable jobQueued;
    std::condition_variable jobDone;
    std::deque<std::shared_ptr<Job>> queue;
    bool busy = false;
    bool stopping = false;
};

namespace {

void runWorker(std::shared_ptr<DeadlineKeychainBackend::State> state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->jobQueued.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->stopping) {
            return;
        }
        auto job = std::move(state->queue.front());
        state->queue.pop_front();
        if (job->abandoned) {
            continue;
        }
        state->busy = true;
        lock.unlock();
        job->run(*state->inner);
        lock.lock();
        state->busy = false;
        job->done = true;
        state->jobDone.notify_all();
    }
}

}  // namespace

DeadlineKeychainBackend::DeadlineKeychainBackend(std::shared_ptr<KeychainItemBackend> inner,
                                                 std::chrono::nanoseconds callTimeout)
    : state_(std::make_shared<State>(std::move(inner))), callTimeout_(callTimeout), worker_(runWorker, state_)
{
}

DeadlineKeychainBackend::~DeadlineKeychainBackend()
{
    bool hung = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        hung = state_->busy;
        state_->jobQueued.notify_all();
    }
    // A thread stuck in a keychain call cannot be joined in bounded time; it owns its state.
    if (hung) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

template <class T, class F>
KeychainResult<T> DeadlineKeychainBackend::call(F&& work)
{
    auto job = std::make_shared<TypedJob<T, std::decay_t<F>>>(std::forward<F>(work));
    const auto deadline = bootTime() + callTimeout_;
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(job);
    state_->jobQueued.notify_one();
    while (!job->done) {
        const auto now = bootTime();
        if (now >= deadline) {
            job->abandoned = true;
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
    return call<void>([account = std::string(account), copy = std::move(copy)](KeychainItemBackend& backend) {
        return backend.store(account, *copy);
    });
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

KeychainResult<void> DeadlineKeychainBackend::keepOwnCopy(std::string_view account)
{
    return call<void>(
        [account = std::string(account)](KeychainItemBackend& backend) { return backend.keepOwnCopy(account); });
}

}  // namespace velmora::platform::keychain
