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

// A prepared piece of work: started by the admission, cancelled by a lease handler.
struct FakeTask {
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
    std::function<void()> resume()
    {
        return [this] { ++started; };
    }
    std::function<void()> cancel()
    {
        return [this] { ++cancelled; };
    }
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
    auto registration1 = grandchild->addCancellationHandler(task.cancel());
    EXPECT_TRUE(registration1.accepted());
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
        EXPECT_FALSE(held->addCancellationHandler(task.cancel()).accepted());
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
    std::vector<CancellationHandlerRegistration> registrations;
    for (auto* task : {&a, &b}) {
        registrations.push_back(cancelled->addCancellationHandler(task->cancel()));
        ASSERT_TRUE(registrations.back().accepted());
        ASSERT_EQ(cancelled->admitAndResume(uuid(), task->resume()), Admission::admitted);
    }
    auto closed = lease();
    auto child = DataPlaneSubmissionLease::makeChild(closed, uuid());
    auto registration3 = closed->addCancellationHandler(c.cancel());
    ASSERT_TRUE(registration3.accepted());
    auto registration4 = child->addCancellationHandler(d.cancel());
    ASSERT_TRUE(registration4.accepted());
    auto other = lease();
    auto registration5 = other->addCancellationHandler(e.cancel());
    ASSERT_TRUE(registration5.accepted());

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
    auto registration6 = child->addCancellationHandler(childTask.cancel());
    ASSERT_TRUE(registration6.accepted());
    // Releasing a child leaves its root registered.
    child.reset();
    EXPECT_EQ(root->admitSubmission(uuid()), Admission::admitted);

    auto registration7 = root->addCancellationHandler(task.cancel());
    ASSERT_TRUE(registration7.accepted());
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
    auto registration8 = root->addCancellationHandler(task.cancel());
    ASSERT_TRUE(registration8.accepted());
    gate.reset();
    for (const auto& held : {root, child}) {
        EXPECT_EQ(held->admitSubmission(held->defaultSubmissionID()), Admission::refused);
        EXPECT_EQ(held->admitAndResume(uuid(), task.resume()), Admission::refused);
        EXPECT_FALSE(held->addCancellationHandler(task.cancel()).accepted());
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
    auto registration9 = root->addCancellationHandler(task.cancel());
    ASSERT_TRUE(registration9.accepted());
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
    auto closingRegistration = closing->addCancellationHandler([this, &ran, captive] {
        EXPECT_FALSE(gate->isOpen());
        EXPECT_EQ(gate->makeLease([] { return true; }), nullptr);
        ++ran;
    });
    ASSERT_TRUE(closingRegistration.accepted());
    captive.reset();

    // Released without running: the dropped handler lets go of the last reference to a lease.
    auto released = lease();
    auto held = lease();
    auto releasedRegistration =
        released->addCancellationHandler([held] { ADD_FAILURE() << "a released lease's handler ran"; });
    ASSERT_TRUE(releasedRegistration.accepted());
    std::weak_ptr<DataPlaneSubmissionLease> heldWatch = held;
    held.reset();
    released.reset();
    EXPECT_TRUE(heldWatch.expired());

    // Cancelling runs a handler that cancels another lease of the same gate.
    auto first = lease();
    auto second = lease();
    FakeTask secondTask;
    auto registration10 = second->addCancellationHandler(secondTask.cancel());
    ASSERT_TRUE(registration10.accepted());
    auto firstRegistration = first->addCancellationHandler([second] { second->cancel(); });
    ASSERT_TRUE(firstRegistration.accepted());
    first->cancel();
    EXPECT_EQ(secondTask.cancelled, 1);

    gate->close();
    EXPECT_EQ(ran, 1);
}

// A run lasts hours and sends a request after another under one lease: each request's handler is
// withdrawn when that request ends, so they do not pile up; those still running are cancelled.
TEST_F(SubmissionLeaseTest, EachRequestsHandlerIsWithdrawnWhenTheRequestEnds)
{
    auto root = lease();
    auto child = DataPlaneSubmissionLease::makeChild(root, uuid());
    auto captured = std::make_shared<int>(0);
    for (int i = 0; i < 1000; ++i) {
        auto registration = (i % 2 ? child : root)->addCancellationHandler([captured] {
            ADD_FAILURE() << "a finished request's handler ran";
        });
        ASSERT_TRUE(registration.accepted());
    }  // each request ended: its registration went away
    EXPECT_EQ(gate->cancellationHandlerCount(), 0u);
    EXPECT_EQ(captured.use_count(), 1) << "withdrawn handlers are released";

    FakeTask running, withdrawn;
    auto stillRunning = root->addCancellationHandler(running.cancel());
    auto ended = child->addCancellationHandler(withdrawn.cancel());
    ended.withdraw();
    ended.withdraw();
    EXPECT_EQ(gate->cancellationHandlerCount(), 1u);
    root->cancel();
    EXPECT_EQ(running.cancelled, 1);
    EXPECT_EQ(withdrawn.cancelled, 0);
    // Withdrawing after the handler ran, or after the gate is gone, does nothing.
    stillRunning.withdraw();
    gate.reset();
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
    std::atomic<int> startedAtAll{0};
    // Each transfer's registration is held until the end, as a transfer still running would.
    std::vector<std::vector<CancellationHandlerRegistration>> registrations(holders);
    std::vector<std::thread> threads;
    for (int i = 0; i < holders; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            for (int j = 0; j < transfersEach; ++j) {
                auto& task = tasks[i][j];
                registrations[i].push_back(leases[i]->addCancellationHandler(task.cancel()));
                if (!registrations[i].back().accepted())
                    continue;
                const bool closedBefore = closed.load();
                const auto resume = [&] {
                    ++task.started;
                    ++startedAtAll;
                    if (closedBefore)
                        ++startedAfterClose;
                };
                (void)leases[i]->admitAndResume(ids[i][j], resume);
            }
        });
    }
    go = true;
    // The close falls among the transfers: once some have started, and (on any machine) before
    // most have.
    while (startedAtAll.load() < holders)
        std::this_thread::yield();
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

}  // namespace
}  // namespace velmora::providers
