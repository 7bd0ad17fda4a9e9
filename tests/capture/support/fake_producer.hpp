#pragma once
// Producers for tests whose blocking start and stop can be held open, made to fail, and driven to
// deliver chunks and device events from any thread. Each chunk is tagged with its producer's
// number in `sourceEpoch`, so a test can tell whose audio reached a stream.

#include "capture/contracts/capture_producer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::capture::testing {

// A door that blocked calls wait behind until it is opened.
class Door {
public:
    void open()
    {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void waitOpen()
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct ProducerBehaviour {
    std::optional<CaptureError> startError;
    bool holdStart = false;  // start blocks until releaseStart()
    bool holdStop = false;  // stop blocks until releaseStop()
};

class FakeProducer final : public CaptureProducer {
public:
    FakeProducer(int number, ProducerBehaviour behaviour) : number_(number), behaviour_(std::move(behaviour)) { }

    void start(ChunkHandler onChunk, DeviceEventHandler onDeviceEvent) override
    {
        ++inFlight_;
        startEntered_ = true;
        if (behaviour_.holdStart)
            startDoor_.waitOpen();
        if (behaviour_.startError) {
            --inFlight_;
            throw *behaviour_.startError;
        }
        {
            std::lock_guard guard(lock_);
            onChunk_ = std::move(onChunk);
            onDeviceEvent_ = std::move(onDeviceEvent);
            running_ = true;
        }
        --inFlight_;
    }

    void stop() noexcept override
    {
        ++inFlight_;
        ++stopCalls_;
        if (behaviour_.holdStop)
            stopDoor_.waitOpen();
        {
            std::lock_guard guard(lock_);
            onChunk_ = nullptr;
            onDeviceEvent_ = nullptr;
            running_ = false;
        }
        --inFlight_;
    }

    // Delivers one chunk, as its I/O thread would: tagged with this producer's number, its one
    // sample counting the chunks this producer emitted before it. False when not running.
    bool emitChunk()
    {
        std::lock_guard guard(lock_);
        if (!onChunk_)
            return false;
        AudioChunk chunk;
        chunk.samples = {static_cast<float>(emitted_)};
        chunk.sourceEpoch = number_;
        onChunk_(std::move(chunk));
        ++emitted_;
        return true;
    }
    // Chunks handed to the handler so far.
    std::int64_t emitted() const
    {
        std::lock_guard guard(lock_);
        return emitted_;
    }

    bool emitEvent(CaptureDeviceEvent event)
    {
        std::lock_guard guard(lock_);
        if (!onDeviceEvent_)
            return false;
        onDeviceEvent_(std::move(event));
        return true;
    }

    void releaseStart() { startDoor_.open(); }
    void releaseStop() { stopDoor_.open(); }

    int number() const { return number_; }
    bool startEntered() const { return startEntered_; }
    bool isRunning() const
    {
        std::lock_guard guard(lock_);
        return running_;
    }
    int stopCalls() const { return stopCalls_; }
    // Calls still inside start() or stop().
    int inFlight() const { return inFlight_; }

private:
    const int number_;
    const ProducerBehaviour behaviour_;
    Door startDoor_;
    Door stopDoor_;
    mutable std::mutex lock_;
    ChunkHandler onChunk_;
    DeviceEventHandler onDeviceEvent_;
    bool running_ = false;
    std::int64_t emitted_ = 0;
    std::atomic<bool> startEntered_{false};
    std::atomic<int> stopCalls_{0};
    std::atomic<int> inFlight_{0};
};

// Makes FakeProducers numbered 1, 2, ... with the behaviour queued for the next one (default: start
// and stop at once) and keeps every one it made.
class FakeProducerFactory {
public:
    void queue(ProducerBehaviour behaviour)
    {
        std::lock_guard guard(lock_);
        queued_.push_back(std::move(behaviour));
    }

    std::shared_ptr<FakeProducer> make()
    {
        std::lock_guard guard(lock_);
        ProducerBehaviour behaviour;
        if (!queued_.empty()) {
            behaviour = std::move(queued_.front());
            queued_.erase(queued_.begin());
        }
        auto producer = std::make_shared<FakeProducer>(static_cast<int>(made_.size()) + 1, std::move(behaviour));
        made_.push_back(producer);
        return producer;
    }

    std::size_t count() const
    {
        std::lock_guard guard(lock_);
        return made_.size();
    }
    std::shared_ptr<FakeProducer> at(std::size_t index) const
    {
        std::lock_guard guard(lock_);
        return made_.at(index);
    }
    std::vector<std::shared_ptr<FakeProducer>> all() const
    {
        std::lock_guard guard(lock_);
        return made_;
    }

    // Opens every held call, for a test's tear-down.
    void releaseAll() const
    {
        for (const auto& producer : all()) {
            producer->releaseStart();
            producer->releaseStop();
        }
    }
    bool allCallsReturned() const
    {
        for (const auto& producer : all()) {
            if (producer->inFlight() != 0)
                return false;
        }
        return true;
    }
    std::size_t runningCount() const
    {
        std::size_t running = 0;
        for (const auto& producer : all())
            running += producer->isRunning() ? 1 : 0;
        return running;
    }

private:
    mutable std::mutex lock_;
    std::vector<ProducerBehaviour> queued_;
    std::vector<std::shared_ptr<FakeProducer>> made_;
};

}  // namespace velmora::capture::testing
