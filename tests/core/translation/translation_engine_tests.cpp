#include "core/translation/translation_engine.hpp"

#include "core/pump.hpp"
#include "runtime/cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

namespace velmora::core {
namespace {

// Answers every batch by echoing its texts, and counts how often it was asked.
class EchoEngine : public TranslationEngine {
public:
    using TranslationEngine::translate;
    int calls = 0;

    runtime::Awaitable<TranslationBatchResult> translate(TranslationBatch batch) override
    {
        ++calls;
        std::vector<TranslationOutput> outputs;
        for (const auto& item : batch.items)
            outputs.push_back({item.segmentID, item.text});
        co_return TranslationBatchResult::answering(batch, std::move(outputs));
    }
};

// A lease whose admission gate is open or closed.
class FakeLease : public DataPlaneSubmissionAdmitting {
public:
    explicit FakeLease(bool open) : open(open) { }
    bool open;
    boost::uuids::uuid id = boost::uuids::random_generator()();
    std::optional<boost::uuids::uuid> asked;

    boost::uuids::uuid defaultSubmissionID() const override { return id; }
    bool rejectsSubmission(const boost::uuids::uuid& submissionID) override
    {
        asked = submissionID;
        return !open;
    }
};

class TranslationEngineLeaseTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    EchoEngine engine;
    TranslationBatch batch{{}, {}, {}, 1, {}, {"en"}, {"es"}, {{boost::uuids::random_generator()(), 0, 1, "hello"}}};

    // The result, or the error the translation ended with.
    std::pair<std::optional<TranslationBatchResult>, std::exception_ptr>
    translate(std::shared_ptr<DataPlaneSubmissionAdmitting> lease)
    {
        std::pair<std::optional<TranslationBatchResult>, std::exception_ptr> outcome;
        bool done = false;
        boost::asio::co_spawn(
            io,
            [&]() -> runtime::Awaitable<void> {
                try {
                    outcome.first = co_await engine.translate(batch, lease);
                } catch (...) {
                    outcome.second = std::current_exception();
                }
                done = true;
            },
            boost::asio::detached);
        EXPECT_TRUE(testing::pumpUntil(io, [&] { return done; }));
        return outcome;
    }
};

TEST_F(TranslationEngineLeaseTest, WithoutALeaseItIsAPlainTranslation)
{
    const auto [result, error] = translate(nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outputs.front().text, "hello");
    EXPECT_EQ(engine.calls, 1);
}

TEST_F(TranslationEngineLeaseTest, AnOpenGateAdmitsTheDefaultSubmission)
{
    auto lease = std::make_shared<FakeLease>(true);
    EXPECT_TRUE(translate(lease).first);
    EXPECT_EQ(lease->asked, lease->id);
    EXPECT_EQ(engine.calls, 1);
}

TEST_F(TranslationEngineLeaseTest, AClosedGateEndsInCancellationWithoutTranslating)
{
    const auto [result, error] = translate(std::make_shared<FakeLease>(false));
    EXPECT_FALSE(result);
    EXPECT_TRUE(runtime::isCancellation(error));
    EXPECT_EQ(engine.calls, 0);
}

}  // namespace
}  // namespace velmora::core
