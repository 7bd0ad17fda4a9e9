#include "harness.hpp"
#include "runtime/one_shot.hpp"
#include "screen/capture/exclusion_reconciler.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

using WindowSet = std::set<std::uint32_t>;
// The context is the number of a capture; what is prepared is the set itself.
using Reconciler = LatestScreenCaptureExclusionReconciler<int, WindowSet>;

struct Preparation {
    int context = 0;
    WindowSet windows;
    runtime::OneShot<std::optional<WindowSet>> result;
};

struct ReconcilerHarness : Harness {
    ReconcilerHarness()
    {
        reconciler = Reconciler::make(
            main.executor(),
            [this](int context, WindowSet windows) -> runtime::Awaitable<std::optional<WindowSet>> {
                auto preparation = std::make_shared<Preparation>(Preparation{context, windows, {}});
                preparations.push_back(preparation);
                auto result = preparation->result;
                co_return co_await result.waitUncancellable();
            },
            [this](int context, WindowSet windows) -> runtime::Awaitable<void> {
                applied.emplace_back(context, std::move(windows));
                co_return;
            });
    }

    // Ends the newest preparation as prepared (or failed), then lets the drain go on.
    void finishPreparation(bool succeeded = true)
    {
        auto preparation = preparations.back();
        preparation->result.complete(succeeded ? std::optional(preparation->windows) : std::nullopt);
        settle();
    }

    void request(WindowSet windows)
    {
        run(reconciler->request(std::move(windows)));
        settle();
    }

    std::uint64_t start(int context, WindowSet windows)
    {
        const auto revision = run(reconciler->resetForStart(std::move(windows))).first;
        run(reconciler->activate(context, revision));
        settle();
        return revision;
    }

    Reconciler::State state() { return run(reconciler->state()); }

    std::shared_ptr<Reconciler> reconciler;
    std::vector<std::shared_ptr<Preparation>> preparations;
    std::vector<std::pair<int, WindowSet>> applied;
};

TEST(ExclusionReconciler, SetsAskedForDuringAPreparationBecomeOneMoreForTheNewest)
{
    ReconcilerHarness h;
    h.start(1, {});
    h.request({1});
    ASSERT_EQ(h.preparations.size(), 1u);
    h.request({2});
    h.request({3});
    h.request({4});
    EXPECT_EQ(h.preparations.size(), 1u) << "one drain, one preparation at a time";
    h.finishPreparation();
    ASSERT_EQ(h.preparations.size(), 2u) << "the first result is stale and dropped";
    EXPECT_EQ(h.preparations.back()->windows, (WindowSet{4}));
    EXPECT_TRUE(h.applied.empty());
    h.finishPreparation();
    EXPECT_EQ(h.applied, (std::vector<std::pair<int, WindowSet>>{{1, {4}}}));
    EXPECT_FALSE(h.state().isReconciling);
}

TEST(ExclusionReconciler, TheSetAlreadyDesiredChangesNothing)
{
    ReconcilerHarness h;
    h.start(1, {5});
    h.request({5});
    EXPECT_TRUE(h.preparations.empty());
    h.request({6});
    const auto revision = h.state().desiredRevision;
    h.request({6});
    EXPECT_EQ(h.state().desiredRevision, revision);
    EXPECT_EQ(h.preparations.size(), 1u);
}

TEST(ExclusionReconciler, AFailedPreparationCountsAsDoneForItsRevision)
{
    ReconcilerHarness h;
    h.start(1, {});
    h.request({1});
    h.finishPreparation(false);
    EXPECT_EQ(h.preparations.size(), 1u);
    EXPECT_TRUE(h.applied.empty());
    EXPECT_EQ(h.state().appliedRevision, h.state().desiredRevision);
    h.request({2});
    EXPECT_EQ(h.preparations.size(), 2u) << "a different set tries again";
}

TEST(ExclusionReconciler, AStopDuringAPreparationAppliesNothing)
{
    ReconcilerHarness h;
    h.start(1, {});
    h.request({1});
    h.run(h.reconciler->deactivate());
    h.finishPreparation();
    EXPECT_TRUE(h.applied.empty());
    EXPECT_EQ(h.preparations.size(), 1u);
    EXPECT_FALSE(h.state().isReconciling);
    EXPECT_EQ(h.state().desiredExclusions, (WindowSet{1})) << "the desired set stays for the next start";
}

TEST(ExclusionReconciler, AStartDuringADrainWorksOnlyForTheNewCapture)
{
    ReconcilerHarness h;
    h.start(1, {});
    h.request({1});
    h.start(2, {7});
    h.finishPreparation();
    EXPECT_TRUE(h.applied.empty()) << "the new capture already leaves out its own set";
    EXPECT_EQ(h.preparations.size(), 1u);

    // A set asked for between a start's reset and its activation is applied right after.
    const auto revision = h.run(h.reconciler->resetForStart({8})).first;
    h.request({9});
    EXPECT_EQ(h.preparations.size(), 1u) << "no capture is active";
    h.run(h.reconciler->activate(3, revision));
    h.settle();
    ASSERT_EQ(h.preparations.size(), 2u);
    EXPECT_EQ(h.preparations.back()->context, 3);
    h.finishPreparation();
    EXPECT_EQ(h.applied, (std::vector<std::pair<int, WindowSet>>{{3, {9}}}));
}

TEST(ExclusionReconciler, WithoutACaptureARequestOnlyRecordsTheSet)
{
    ReconcilerHarness h;
    h.request({1, 2});
    EXPECT_TRUE(h.preparations.empty());
    EXPECT_EQ(h.state().desiredExclusions, (WindowSet{1, 2}));
    EXPECT_EQ(h.state().desiredRevision, 1u);
}

}  // namespace
}  // namespace velmora::screen::testing
