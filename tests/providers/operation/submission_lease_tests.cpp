#include "providers/operation/submission_lease.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::providers {
namespace {

using Admission = SubmissionAdmission;
using Registration = CancellationRegistration;

// A prepared piece of work: started by the admission, cancelled by a lease handler.
struct FakeTask {
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    std::function<void()> resume() { return [this] { ++started; }; }
    std::function<void()> cancel() { return [this] { ++cancelled; }; }
};

struct SubmissionLeaseTest : ::testing::Test {
    boost::uuids::random_generator uuid;
    std::shared_ptr<ScreenRunAdmissionGate> gate = ScreenRunAdmissionGate::make(uuid());
    int submits = 0;
    bool allow = true;

    std::shared_ptr<DataPlaneSubmissionLease> lease()
    {
        auto made = gate->makeLease([this] {
            ++submits;
            return allow;
        });
        EXPECT_NE(made, nullptr);
        return made;
    }
};

TEST_F(SubmissionLeaseTest, ALeaseIsMadeOnlyWhileTheGateIsOpen)
{
    auto root = lease();
    EXPECT_EQ(root->defaultSubmissionID(), root->leaseID());
    EXPECT_TRUE(gate->isOpen());
    gate->close();
    EXPECT_FALSE(gate->isOpen());
    EXPECT_EQ(gate->makeLease([] { return true; }), nullptr);
}

TEST_F(SubmissionLeaseTest, WorkRunsOnlyWhileTheGateIsOpen)
{
    int ran = 0;
    EXPECT_TRUE(gate->runWhileOpen([&] { ++ran; }));
    gate->close();
    EXPECT_FALSE(gate->runWhileOpen([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

TEST_F(SubmissionLeaseTest, EachIdentifierIsDecidedOnceUnlessRefused)
{
    auto root = lease();
    const auto first = uuid();
    EXPECT_EQ(root->admitSubmission(first), Admission::admitted);
    EXPECT_EQ(root->admitSubmission(first), Admission::admitted);
    EXPECT_EQ(submits, 1);

    allow = false;
    const auto second = uuid();
    EXPECT_EQ(root->admitSubmission(second), Admission::refused);
    EXPECT_EQ(root->admitSubmission(first), Admission::admitted);  // still recorded
    allow = true;
    EXPECT_EQ(root->admitSubmission(second), Admission::admitted);  // asked again
    EXPECT_EQ(submits, 3);
}

TEST_F(SubmissionLeaseTest, AChildAdmitsAtItsRoot)
{
    auto root = lease();
    const auto childID = uuid();
    auto child = DataPlaneSubmissionLease::makeChild(root, childID);
    auto grandchild = DataPlaneSubmissionLease::makeChild(child, uuid());
    EXPECT_EQ(child->leaseID(), root->leaseID());
    EXPECT_EQ(child->defaultSubmissionID(), childID);

    allow = false;
    EXPECT_EQ(child->admitSubmission(childID), Admission::refused);  // the root's check decides
    allow = true;
    EXPECT_EQ(child->admitSubmission(childID), Admission::admitted);
    EXPECT_EQ(root->admitSubmission(childID), Admission::admitted);  // one entry for the whole family
    EXPECT_EQ(grandchild->admitSubmission(childID), Admission::admitted);
    EXPECT_EQ(submits, 2);

    FakeTask task;
    EXPECT_EQ(grandchild->addCancellationHandler(task.cancel()), Registration::accepted);
    root->cancel();
    EXPECT_EQ(task.cancelled, 1);
    EXPECT_EQ(child->admitSubmission(childID), Admission::refused);
}

TEST_F(SubmissionLeaseTest, AfterCloseEveryOperationIsRefused)
{
    auto first = lease();
    auto second = lease();
    auto child = DataPlaneSubmissionLease::makeChild(second, uuid());
    const auto admittedBefore = uuid();
    EXPECT_EQ(first->admitSubmission(admittedBefore), Admission::admitted);
    gate->close();

    for (const auto& held : {first, second, child}) {
        FakeTask task;
        EXPECT_EQ(held->admitSubmission(admittedBefore), Admission::refused);
        EXPECT_EQ(held->admitAndResume(held->defaultSubmissionID(), task.resume()), Admission::refused);
        EXPECT_EQ(held->admitAndLaunch(held->defaultSubmissionID(), task.resume()), Admission::refused);
        EXPECT_EQ(held->addCancellationHandler(task.cancel()), Registration::refused);
        EXPECT_TRUE(held->rejectsSubmission(held->defaultSubmissionID()));
        EXPECT_EQ(task.started, 0);
        EXPECT_EQ(task.cancelled, 0);
    }
}

// Every request in flight under a lease is cancelled, not only the latest one registered.
TEST_F(SubmissionLeaseTest, CancellingOrClosingReachesEveryRequestUnderALease)
{
    FakeTask a, b, c, d, e;
    auto cancelled = lease();
    for (auto* task : {&a, &b}) {
        ASSERT_EQ(cancelled->addCancellationHandler(task->cancel()), Registration::accepted);
        ASSERT_EQ(cancelled->admitAndResume(uuid(), task->resume()), Admission::admitted);
    }
    auto closed = lease();
    auto child = DataPlaneSubmissionLease::makeChild(closed, uuid());
    ASSERT_EQ(closed->addCancellationHandler(c.cancel()), Registration::accepted);
    ASSERT_EQ(child->addCancellationHandler(d.cancel()), Registration::accepted);
    auto other = lease();
    ASSERT_EQ(other->addCancellationHandler(e.cancel()), Registration::accepted);

    cancelled->cancel();
    EXPECT_EQ(a.cancelled, 1);
    EXPECT_EQ(b.cancelled, 1);
    // The gate and its other leases go on.
    EXPECT_TRUE(gate->isOpen());
    EXPECT_EQ(other->admitSubmission(uuid()), Admission::admitted);
    EXPECT_EQ(cancelled->admitSubmission(uuid()), Admission::refused);

    gate->close();
    gate->close();
    cancelled->cancel();
    for (const auto* task : {&a, &b, &c, &d, &e})
        EXPECT_EQ(task->cancelled, 1);
}

TEST_F(SubmissionLeaseTest, AReleasedLeaseDropsItsHandlersUnrun)
{
    FakeTask task, childTask;
    auto root = lease();
    auto child = DataPlaneSubmissionLease::makeChild(root, uuid());
    ASSERT_EQ(child->addCancellationHandler(childTask.cancel()), Registration::accepted);
    // Releasing a child leaves its root registered.
    child.reset();
    EXPECT_EQ(root->admitSubmission(uuid()), Admission::admitted);

    ASSERT_EQ(root->addCancellationHandler(task.cancel()), Registration::accepted);
    std::weak_ptr<DataPlaneSubmissionLease> watch = root;
    root.reset();
    EXPECT_TRUE(watch.expired());
    gate->close();
    EXPECT_EQ(task.cancelled, 0);
    EXPECT_EQ(childTask.cancelled, 0);
}

TEST_F(SubmissionLeaseTest, LeasesOfAGateThatIsGoneRefuse)
{
    FakeTask task;
    auto root = lease();
    auto child = DataPlaneSubmissionLease::makeChild(root, uuid());
    ASSERT_EQ(root->addCancellationHandler(task.cancel()), Registration::accepted);
    gate.reset();
    for (const auto& held : {root, child}) {
        EXPECT_EQ(held->admitSubmission(held->defaultSubmissionID()), Admission::refused);
        EXPECT_EQ(held->admitAndResume(uuid(), task.resume()), Admission::refused);
        EXPECT_EQ(held->addCancellationHandler(task.cancel()), Registration::refused);
        held->cancel();
    }
    EXPECT_EQ(task.started, 0);
    EXPECT_EQ(task.cancelled, 0);
}

// The holder's calling order: register the handler, then admit and start. A close that falls in
// between cancels the work that never started and refuses its admission.
TEST_F(SubmissionLeaseTest, ACloseBetweenRegistrationAndAdmissionStartsNothing)
{
    FakeTask task;
    auto root = lease();
    ASSERT_EQ(root->addCancellationHandler(task.cancel()), Registration::accepted);
    gate->close();
    EXPECT_EQ(task.cancelled, 1);
    EXPECT_EQ(root->admitAndResume(root->defaultSubmissionID(), task.resume()), Admission::refused);
    EXPECT_EQ(task.started, 0);
}

TEST_F(SubmissionLeaseTest, ALaunchErrorReachesTheCallerAfterTheLock)
{
    auto root = lease();
    const auto id = root->defaultSubmissionID();
    const std::function<void()> failing = [] { throw std::runtime_error("exec failed"); };
    EXPECT_THROW((void)root->admitAndLaunch(id, failing), std::runtime_error);
    // The gate's lock was released, and the submission stays admitted.
    EXPECT_TRUE(gate->isOpen());
    EXPECT_EQ(root->admitSubmission(id), Admission::admitted);
    EXPECT_EQ(submits, 1);
}

// Handlers run, and dropped ones are destroyed, outside the gate's lock: a handler may call into
// the gate, and one that holds another lease releases it without deadlocking.
TEST_F(SubmissionLeaseTest, HandlersRunAndDieOutsideTheGatesLock)
{
    std::atomic<int> ran{0};
    auto closing = lease();
    auto captive = lease();
    ASSERT_EQ(closing->addCancellationHandler([this, &ran, captive] {
        EXPECT_FALSE(gate->isOpen());
        EXPECT_EQ(gate->makeLease([] { return true; }), nullptr);
        ++ran;
    }), Registration::accepted);
    captive.reset();

    // Released without running: the dropped handler lets go of the last reference to a lease.
    auto released = lease();
    auto held = lease();
    ASSERT_EQ(released->addCancellationHandler([held] { ADD_FAILURE() << "a released lease's handler ran"; }),
              Registration::accepted);
    std::weak_ptr<DataPlaneSubmissionLease> heldWatch = held;
    held.reset();
    released.reset();
    EXPECT_TRUE(heldWatch.expired());

    // Cancelling runs a handler that cancels another lease of the same gate.
    auto first = lease();
    auto second = lease();
    FakeTask secondTask;
    ASSERT_EQ(second->addCancellationHandler(secondTask.cancel()), Registration::accepted);
    ASSERT_EQ(first->addCancellationHandler([second] { second->cancel(); }), Registration::accepted);
    first->cancel();
    EXPECT_EQ(secondTask.cancelled, 1);

    gate->close();
    EXPECT_EQ(ran, 1);
}

TEST_F(SubmissionLeaseTest, EnginesSeeARefusalAsRejection)
{
    auto root = lease();
    std::shared_ptr<core::DataPlaneSubmissionAdmitting> admitting = root;
    EXPECT_FALSE(admitting->rejectsSubmission(admitting->defaultSubmissionID()));
    root->cancel();
    EXPECT_TRUE(admitting->rejectsSubmission(admitting->defaultSubmissionID()));
}

// Many holders register, admit and start work while the gate closes: whatever started is
// cancelled exactly once, nothing is cancelled twice, and nothing starts after the close.
TEST(SubmissionLeaseConcurrency, CloseDuringTransfers)
{
    constexpr int holders = 8;
    constexpr int transfersEach = 500;
    boost::uuids::random_generator_mt19937 uuid;
    auto gate = ScreenRunAdmissionGate::make(uuid());
    std::vector<std::shared_ptr<DataPlaneSubmissionLease>> leases;
    for (int i = 0; i < holders; ++i)
        leases.push_back(gate->makeLease([] { return true; }));
    std::vector<std::vector<FakeTask>> tasks(holders);
    for (auto& list : tasks)
        list = std::vector<FakeTask>(transfersEach);
    std::vector<std::vector<Uuid>> ids(holders);
    for (auto& list : ids)
        for (int j = 0; j < transfersEach; ++j)
            list.push_back(uuid());

    std::atomic<bool> go{false};
    std::atomic<bool> closed{false};
    std::atomic<int> startedAfterClose{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < holders; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            for (int j = 0; j < transfersEach; ++j) {
                auto& task = tasks[i][j];
                if (leases[i]->addCancellationHandler(task.cancel()) == Registration::refused)
                    continue;
                const bool closedBefore = closed.load();
                const auto resume = [&] {
                    ++task.started;
                    if (closedBefore)
                        ++startedAfterClose;
                };
                (void)leases[i]->admitAndResume(ids[i][j], resume);
            }
        });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    gate->close();
    closed = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(startedAfterClose, 0);
    int started = 0;
    for (const auto& list : tasks) {
        for (const auto& task : list) {
            ASSERT_LE(task.started.load(), 1);
            ASSERT_LE(task.cancelled.load(), 1);
            if (task.started) {
                ASSERT_EQ(task.cancelled.load(), 1);
            }
            started += task.started;
        }
    }
    // However the threads were scheduled, every lease is closed and refuses from now on.
    for (const auto& held : leases)
        EXPECT_EQ(held->admitSubmission(uuid()), Admission::refused);
    RecordProperty("started", started);
}

} // namespace
} // namespace velmora::providers
