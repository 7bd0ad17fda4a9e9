// The capture service with the sound server's default-input listener, against the private
// PulseAudio daemon of scripts/test.sh: a new default source reaches the armed handler as report 1
// of its registration, and a new registration counts from 1 again.

#include "platform/audio/default_input_listener.hpp"
#include "platform/audio/pulse_test_support.hpp"
#include "test_support/service.hpp"
#include "service_harness.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora::capture::testing {
namespace {

using audio::testing::pactl;

struct Report {
    std::int64_t generation;
    Uuid assignmentID;
    std::int64_t sequence;
};

TEST(CaptureServiceDefaultInputIntegration, ANewDefaultSourceIsReportedToTheArmedAssignment)
{
    VELMORA_REQUIRE_SERVICE(audio::testing::pulseUnavailableReason());
    audio::testing::PulseTestLock lock;
    audio::testing::LoadedModule other("module-null-source", "source_name=velmora_service_mic");
    auto listener = std::make_shared<audio::DefaultInputListener>(std::make_shared<audio::SharedPulseConnection>());
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Report> reports;
    {
        ServiceHarness h({.installDefaultInputListener = [listener](std::function<void()> onChange) {
            return listener->install(std::move(onChange));
        }});
        const Uuid assignment = platform::randomUuid();
        // Called on the server's loop thread.
        auto onChange = [&](std::int64_t generation, Uuid assignmentID, std::int64_t sequence) {
            std::lock_guard guard(mutex);
            reports.push_back({generation, assignmentID, sequence});
            arrived.notify_all();
        };
        ASSERT_TRUE(h.run(h.service->armDefaultInputListener(assignment, 4, onChange)));

        pactl("set-default-source velmora_service_mic");
        {
            std::unique_lock guard(mutex);
            ASSERT_TRUE(arrived.wait_for(guard, 10s, [&] { return !reports.empty(); }));
            EXPECT_EQ(reports[0].generation, 4);
            EXPECT_EQ(reports[0].assignmentID, assignment);
            EXPECT_EQ(reports[0].sequence, 1);
        }

        ASSERT_TRUE(h.run(h.service->armDefaultInputListener(assignment, 5, onChange)));
        pactl("set-default-source velmora_mic");
        std::unique_lock guard(mutex);
        ASSERT_TRUE(arrived.wait_for(guard, 10s, [&] { return reports.size() >= 2; }));
        EXPECT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].generation, 5);
        EXPECT_EQ(reports[1].sequence, 1);
    }
    listener.reset();
    pactl("set-default-source velmora_mic");
}

}  // namespace
}  // namespace velmora::capture::testing
