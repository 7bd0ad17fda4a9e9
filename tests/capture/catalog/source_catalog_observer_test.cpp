// The observer's quiet period on a manual clock: a burst of signals is one change.

#include "capture/catalog/source_catalog_observer.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace velmora::capture {
namespace {

using namespace std::chrono_literals;

class ObserverTiming : public ::testing::Test {
protected:
    void SetUp() override
    {
        observer_ =
            SourceCatalogObserver::make(main_.executor(), pool_.get_executor(), clock_,
                                        std::make_shared<audio::SharedPulseConnection>(), [this] { ++changes_; });
    }

    // Runs what is ready on the main thread, then moves the clock.
    void settle()
    {
        main_.context().restart();
        while (main_.context().poll() > 0) { }
    }
    void after(std::chrono::milliseconds delay)
    {
        settle();
        clock_->advance(delay);
        settle();
    }

    runtime::TestMainThread main_;
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<SourceCatalogObserver> observer_;
    int changes_ = 0;
};

TEST_F(ObserverTiming, ABurstIsOneChangeAfterItsLastSignal)
{
    observer_->scheduleChange();
    after(100ms);
    observer_->scheduleChange();
    after(100ms);
    observer_->scheduleChange();
    after(399ms);
    EXPECT_EQ(changes_, 0);
    after(1ms);
    EXPECT_EQ(changes_, 1);
    after(1000ms);
    EXPECT_EQ(changes_, 1);
}

TEST_F(ObserverTiming, SignalsFurtherApartThanTheQuietPeriodAreChangesOfTheirOwn)
{
    observer_->scheduleChange();
    after(500ms);
    observer_->scheduleChange();
    after(500ms);
    EXPECT_EQ(changes_, 2);
}

TEST_F(ObserverTiming, NothingHappensOnceTheObserverIsGone)
{
    observer_->scheduleChange();
    settle();
    observer_.reset();
    after(1000ms);
    EXPECT_EQ(changes_, 0);
}

}  // namespace
}  // namespace velmora::capture
