#pragma once
// Sends every log line, of every category and level and of spdlog's default logger, to memory
// while it lives, so that a test can search what was logged (for a secret, for one). Given
// writtenLevel, it keeps only what the application itself writes.

#include "platform/log/log.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace velmora {

class LogCapture {
public:
    // The level every category writes from outside tests and benchmarks.
    static constexpr spdlog::level::level_enum writtenLevel = spdlog::level::info;

    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)), previous_(spdlog::default_logger())
    {
        log::setSink(sink_);
        log::setLevel(level);
        auto fallback = std::make_shared<spdlog::logger>("default", sink_);
        fallback->set_level(level);
        spdlog::set_default_logger(std::move(fallback));
    }
    ~LogCapture()
    {
        spdlog::set_default_logger(previous_);
        log::setSink(nullptr);
        log::setLevel(writtenLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        spdlog::default_logger()->flush();
        return lines_.str();
    }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace velmora
