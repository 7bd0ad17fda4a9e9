// Keeps a running capture's excluded windows in line with the newest set asked for: any number of
// changes become at most one refresh in flight, always for the newest set, and a refresh is never
// applied to a capture that has been replaced or stopped meanwhile. A serial actor; `prepare` and
// `apply` run outside it, and nothing reports their failures: a failed preparation counts as done
// for its revision, so the capture keeps its previous filter until the set changes again.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace velmora::screen {

template <class Context, class Prepared>
class LatestScreenCaptureExclusionReconciler
    : public runtime::Actor,
      public std::enable_shared_from_this<LatestScreenCaptureExclusionReconciler<Context, Prepared>> {
public:
    using WindowSet = std::set<std::uint32_t>;
    // Nothing means the preparation failed.
    using Prepare = std::function<runtime::Awaitable<std::optional<Prepared>>(Context, WindowSet)>;
    using Apply = std::function<runtime::Awaitable<void>(Context, Prepared)>;

    struct ActiveContext {
        std::uint64_t identity = 0;
        Context value;
        std::uint64_t appliedRevision = 0;
    };

    // What tests look at.
    struct State {
        WindowSet desiredExclusions;
        std::uint64_t desiredRevision = 0;
        std::optional<std::uint64_t> activeIdentity;
        std::optional<std::uint64_t> appliedRevision;
        bool isReconciling = false;
    };

    static std::shared_ptr<LatestScreenCaptureExclusionReconciler> make(runtime::Executor executor, Prepare prepare,
                                                                        Apply apply)
    {
        return std::shared_ptr<LatestScreenCaptureExclusionReconciler>(
            new LatestScreenCaptureExclusionReconciler(std::move(executor), std::move(prepare), std::move(apply)));
    }

    // A new set: recorded, and applied to the running capture, if any.
    runtime::Awaitable<void> request(WindowSet windows)
    {
        return onStrand(
            [self = this->shared_from_this(), windows = std::move(windows)]() mutable -> runtime::Awaitable<void> {
                if (windows != self->desiredExclusions_) {
                    ++self->desiredRevision_;
                    self->desiredExclusions_ = std::move(windows);
                    self->startIfNeeded();
                }
                co_return;
            });
    }

    // A start's set replaces the desired one and drops the running capture's context; the new
    // revision is what the started capture will answer to.
    runtime::Awaitable<std::pair<std::uint64_t, WindowSet>> resetForStart(WindowSet windows)
    {
        return onStrand(
            [self = this->shared_from_this(),
             windows = std::move(windows)]() mutable -> runtime::Awaitable<std::pair<std::uint64_t, WindowSet>> {
                self->desiredExclusions_ = std::move(windows);
                ++self->desiredRevision_;
                self->activeContext_.reset();
                co_return std::pair{self->desiredRevision_, self->desiredExclusions_};
            });
    }

    // A started capture whose filter already answers to `appliedRevision`.
    runtime::Awaitable<void> activate(Context context, std::uint64_t appliedRevision)
    {
        return onStrand([self = this->shared_from_this(), context = std::move(context),
                         appliedRevision]() mutable -> runtime::Awaitable<void> {
            self->activeContext_ = ActiveContext{++self->nextContextIdentity_, std::move(context), appliedRevision};
            self->startIfNeeded();
            co_return;
        });
    }

    // The capture stops; the desired set and revision stay.
    runtime::Awaitable<void> deactivate()
    {
        return onStrand([self = this->shared_from_this()]() -> runtime::Awaitable<void> {
            self->activeContext_.reset();
            co_return;
        });
    }

    runtime::Awaitable<State> state()
    {
        return onStrand([self = this->shared_from_this()]() -> runtime::Awaitable<State> {
            State state{self->desiredExclusions_, self->desiredRevision_, std::nullopt, std::nullopt,
                        self->isReconciling_};
            if (self->activeContext_) {
                state.activeIdentity = self->activeContext_->identity;
                state.appliedRevision = self->activeContext_->appliedRevision;
            }
            co_return state;
        });
    }

private:
    LatestScreenCaptureExclusionReconciler(runtime::Executor executor, Prepare prepare, Apply apply)
        : runtime::Actor(std::move(executor)), prepare_(std::move(prepare)), apply_(std::move(apply))
    {
    }

    bool isBehind() const { return activeContext_ && activeContext_->appliedRevision < desiredRevision_; }

    void startIfNeeded()
    {
        if (isReconciling_ || !isBehind())
            return;
        isReconciling_ = true;
        runtime::Task<void>::spawn(this->strand(), [self = this->shared_from_this()] { return self->drain(); });
    }

    // The only caller of prepare and apply: one drain at a time.
    runtime::Awaitable<void> drain()
    {
        for (;;) {
            if (!isBehind()) {
                isReconciling_ = false;
                co_return;
            }
            const std::uint64_t identity = activeContext_->identity;
            Context context = activeContext_->value;
            const std::uint64_t target = desiredRevision_;
            WindowSet windows = desiredExclusions_;
            std::optional<Prepared> prepared;
            try {
                prepared = co_await prepare_(context, std::move(windows));
            } catch (...) {
                prepared.reset();
            }
            if (!activeContext_ || activeContext_->identity != identity || desiredRevision_ != target)
                continue;  // the capture or the set changed meanwhile: prepare again for the newest, or end
            if (!prepared) {
                activeContext_->appliedRevision = target;
                continue;
            }
            try {
                co_await apply_(std::move(context), std::move(*prepared));
            } catch (...) {
            }
            if (activeContext_ && activeContext_->identity == identity)
                activeContext_->appliedRevision = target;
        }
    }

    const Prepare prepare_;
    const Apply apply_;
    WindowSet desiredExclusions_;
    std::uint64_t desiredRevision_ = 0;
    std::uint64_t nextContextIdentity_ = 0;
    std::optional<ActiveContext> activeContext_;
    bool isReconciling_ = false;
};

}  // namespace velmora::screen
