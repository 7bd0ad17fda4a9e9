#include "platform/log/log.hpp"

#include <array>
#include <mutex>
#include <sys/stat.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <systemd/sd-journal.h>

namespace velmora::log {

namespace {

constexpr std::array<std::string_view, 8> names{"capture",  "pump",   "asr",    "stall",
                                                "recovery", "assets", "screen", "updates"};

int syslogPriority(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return 7;
    case spdlog::level::info: return 6;
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    case spdlog::level::critical: return 2;
    default: return 6;
    }
}

// Sends each line with the application id as identifier and the category as a field of its own.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string_view category(msg.logger_name.data(), msg.logger_name.size());
        sd_journal_send("MESSAGE=%.*s", static_cast<int>(payload.size()), payload.data(), "PRIORITY=%d",
                        syslogPriority(msg.level), "SYSLOG_IDENTIFIER=%s", VELMORA_APP_ID, "VELMORA_CATEGORY=%.*s",
                        static_cast<int>(category.size()), category.data(), nullptr);
    }
    void flush_() override { }
};

bool journalRunning()
{
    struct stat info { };
    return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
}

std::shared_ptr<spdlog::sinks::sink> defaultSink()
{
    if (journalRunning()) {
        return std::make_shared<JournalSink>();
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::string pattern = "%Y-%m-%dT%H:%M:%S.%e %l ";
    pattern += VELMORA_APP_ID;
    pattern += " [%n] %v";
    sink->set_pattern(pattern);
    return sink;
}

struct Registry {
    std::mutex mutex;
    std::array<std::shared_ptr<spdlog::logger>, names.size()> loggers;

    Registry()
    {
        auto sink = defaultSink();
        for (size_t i = 0; i < names.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(std::string(names[i]), sink);
            loggers[i]->set_level(spdlog::level::info);
        }
    }
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}  // namespace

std::string_view categoryName(Category category) { return names.at(static_cast<size_t>(category)); }

spdlog::logger& logger(Category category) { return *registry().loggers.at(static_cast<size_t>(category)); }

void setSink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!sink) {
        sink = defaultSink();
    }
    for (auto& logger : r.loggers) {
        logger->sinks().assign(1, sink);
    }
}

void setLevel(spdlog::level::level_enum level)
{
    for (auto& logger : registry().loggers) {
        logger->set_level(level);
    }
}

}  // namespace velmora::log
