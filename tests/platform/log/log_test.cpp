#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/log/log.hpp"

namespace velmora::log {
namespace {

struct Formatted {
    int* count;
};

}  // namespace
}  // namespace velmora::log

template <>
struct fmt::formatter<velmora::log::Formatted> : fmt::formatter<int> {
    auto format(const velmora::log::Formatted& f, format_context& ctx) const
    {
        ++*f.count;
        return fmt::formatter<int>::format(*f.count, ctx);
    }
};

namespace velmora::log {
namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%n %l %v");
        setSink(sink_);
        setLevel(spdlog::level::info);
    }
    void TearDown() override
    {
        setSink(nullptr);
        setLevel(spdlog::level::info);
    }

    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(LogTest, LinesCarryTheirCategory)
{
    info(Category::capture, "event=start source={}", "systemAudio");
    warning(Category::stall, "event=stall seconds={}", 4);
    EXPECT_EQ(out_.str(), "capture info event=start source=systemAudio\nstall warning event=stall seconds=4\n");
    EXPECT_EQ(categoryName(Category::screen), "screen");
    EXPECT_EQ(categoryName(Category::updates), "updates");
}

TEST_F(LogTest, DisabledLevelsAreNotFormatted)
{
    int count = 0;
    debug(Category::pump, "value={}", Formatted{&count});
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(out_.str().empty());
    setLevel(spdlog::level::debug);
    debug(Category::pump, "value={}", Formatted{&count});
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out_.str(), "pump debug value=1\n");
}

}  // namespace
}  // namespace velmora::log
