#include "test_support/engine_contract/translation_engine_contract.hpp"

#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"

#include <boost/uuid/random_generator.hpp>

#include <atomic>
#include <optional>
#include <utility>
#include <typeinfo>

namespace velmora::test_support {
namespace {

core::TranslationBatch batchOf(const TranslationEngineContractCase& c, const std::vector<std::string>& texts)
{
    boost::uuids::random_generator generate;
    core::TranslationBatch batch{generate(), generate(), generate(), 7, generate(), c.source, c.target, {}};
    std::int64_t sequence = 0;
    for (const auto& text : texts)
        batch.items.push_back({generate(), 2, ++sequence, text});
    return batch;
}

void expectAnswers(const core::TranslationBatch& batch, const core::TranslationBatchResult& result)
{
    EXPECT_EQ(result.operationID, batch.operationID);
    EXPECT_EQ(result.workID, batch.workID);
    EXPECT_EQ(result.sessionID, batch.sessionID);
    EXPECT_EQ(result.sessionEpoch, batch.sessionEpoch);
    EXPECT_EQ(result.assignmentID, batch.assignmentID);
    ASSERT_EQ(result.outputs.size(), batch.items.size());
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        EXPECT_EQ(result.outputs[i].segmentID, batch.items[i].segmentID) << i;
        EXPECT_FALSE(result.outputs[i].text.empty()) << i;
    }
}

// True for the cancellation error or the engine's own form of one.
bool endedCancelled(const TranslationEngineContractCase& c, std::exception_ptr error)
{
    if (c.isOwnCancellation && c.isOwnCancellation(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const runtime::CancellationError&) {
        return true;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "ended with another error: " << typeid(other).name();
    } catch (...) {
        ADD_FAILURE() << "ended with an unknown error";
    }
    return false;
}

struct RefusingLease final : core::DataPlaneSubmissionAdmitting {
    boost::uuids::uuid id = boost::uuids::random_generator()();
    std::atomic<int> asked{0};
    boost::uuids::uuid defaultSubmissionID() const override { return id; }
    bool rejectsSubmission(const boost::uuids::uuid&) override
    {
        ++asked;
        return true;
    }
};

// Each test's engine, its service and the threads they run on; the pool is joined before the test
// thread's context goes.
class Harness {
public:
    explicit Harness(const TranslationEngineContractCase& c) : subject(c.make(pool.executor()))
    {
        main.joinBeforeShutdown(pool);
    }

    runtime::WorkerPool pool{2};  // before the test thread, which joins it first
    runtime::TestMainThread main;
    std::unique_ptr<TranslationEngineContractSubject> subject;
};

// Translates on the stalled engine, which must end without the service's answer: a batch that
// reached the service is cancelled after the guard limit and reported.
std::pair<std::optional<core::TranslationBatchResult>, std::exception_ptr>
translateWithoutTheService(Harness& h, core::TranslationBatch batch,
                           std::shared_ptr<core::DataPlaneSubmissionAdmitting> lease = nullptr)
{
    auto engine = h.subject->stalledEngine();
    auto task = runtime::Task<core::TranslationBatchResult>::spawn(
        h.pool.executor(), [engine, batch, lease] { return engine->translate(batch, lease); });
    if (!h.main.runUntil([&] { return task.isDone(); })) {
        ADD_FAILURE() << "the batch waited for the service";
        task.cancel();
    }
    try {
        return {h.main.run(task.value()), nullptr};
    } catch (...) {
        return {std::nullopt, std::current_exception()};
    }
}

}  // namespace

TEST_P(TranslationEngineContract, PreparingAssetsEndsAtOne)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    auto progress = h.subject->engine()->prepareAssets();
    std::vector<double> values;
    while (auto value = h.main.run(progress.next()))
        values.push_back(*value);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
}

TEST_P(TranslationEngineContract, ABatchComesBackWithItsIdentityAndOneOutputPerItemInItemOrder)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    auto engine = h.subject->engine();
    const auto batch = batchOf(GetParam(), {"The house is big.", "I have a red car.", "Where is the dog?"});
    expectAnswers(batch, h.main.run(engine->translate(batch)));
    const auto single = batchOf(GetParam(), {"The dog is big."});
    expectAnswers(single, h.main.run(engine->translate(single)));
}

TEST_P(TranslationEngineContract, AnEmptyBatchEndsAtOnceWithNoOutputsOrAsInvalid)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    const auto batch = batchOf(GetParam(), {});
    const auto [result, error] = translateWithoutTheService(h, batch);
    if (GetParam().refusesEmptyBatch) {
        ASSERT_TRUE(error) << "the empty batch was answered";
        try {
            std::rethrow_exception(error);
        } catch (const core::TranslationEngineError& refusal) {
            EXPECT_EQ(refusal.kind(), core::TranslationEngineError::Case::invalidBatchIdentity);
        } catch (...) {
            ADD_FAILURE() << "another error";
        }
    } else {
        ASSERT_TRUE(result) << "the empty batch failed";
        EXPECT_EQ(*result, core::TranslationBatchResult::answering(batch, {}));
    }
    EXPECT_FALSE(h.subject->stalledServiceReached());
}

TEST_P(TranslationEngineContract, ARefusedSubmissionLeaseEndsCancelledWithNothingSent)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    auto lease = std::make_shared<RefusingLease>();
    const auto [result, error] = translateWithoutTheService(h, batchOf(GetParam(), {"hello"}), lease);
    ASSERT_TRUE(error) << "the batch was translated";
    EXPECT_TRUE(endedCancelled(GetParam(), error));
    EXPECT_GE(lease->asked.load(), 1);
    EXPECT_FALSE(h.subject->stalledServiceReached());
}

TEST_P(TranslationEngineContract, ACancelledCallerEndsWithoutWaitingForTheService)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    auto engine = h.subject->stalledEngine();
    const auto batch = batchOf(GetParam(), {"hello", "world"});
    auto task = runtime::Task<core::TranslationBatchResult>::spawn(
        h.pool.executor(), [engine, batch] { return engine->translate(batch); });
    ASSERT_TRUE(h.subject->waitForStalledRequest());
    task.cancel();
    std::exception_ptr error;
    try {
        h.main.run(task.value());
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error) << "the batch was translated";
    EXPECT_TRUE(endedCancelled(GetParam(), error));
}

TEST_P(TranslationEngineContract, TwoBatchesAtOnceEachGetTheirOwnAnswers)
{
    Harness h(GetParam());
    VELMORA_REQUIRE_SERVICE(h.subject->missingService());
    auto engine = h.subject->engine();
    const auto first = batchOf(GetParam(), {"The house is big.", "Where is the dog?"});
    const auto second = batchOf(GetParam(), {"I have a red car."});
    auto one = runtime::Task<core::TranslationBatchResult>::spawn(h.pool.executor(),
                                                                  [engine, first] { return engine->translate(first); });
    auto two = runtime::Task<core::TranslationBatchResult>::spawn(
        h.pool.executor(), [engine, second] { return engine->translate(second); });
    expectAnswers(first, h.main.run(one.value()));
    expectAnswers(second, h.main.run(two.value()));
}

}  // namespace velmora::test_support
