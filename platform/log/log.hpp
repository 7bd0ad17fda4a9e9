#pragma once
// Log categories of the application and the key=value line format. Lines carry codes only: no
// paths, URLs, texts or secrets. They go to the systemd journal when one runs, to stderr otherwise.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velmora::log {

enum class Category { capture, pump, asr, stall, recovery, assets, screen, updates };

std::string_view categoryName(Category category);

// The category's logger; the level check happens before any formatting.
spdlog::logger& logger(Category category);

// Replaces where every category writes (tests capture lines with an ostream sink); call it before
// other threads log. Passing nullptr
// restores the default journal-or-stderr sink.
void setSink(std::shared_ptr<spdlog::sinks::sink> sink);

// The minimum level of every category.
void setLevel(spdlog::level::level_enum level);

template <class... Args>
void debug(Category c, fmt::format_string<Args...> format, Args&&... args)
{
    logger(c).debug(format, std::forward<Args>(args)...);
}
template <class... Args>
void info(Category c, fmt::format_string<Args...> format, Args&&... args)
{
    logger(c).info(format, std::forward<Args>(args)...);
}
template <class... Args>
void warning(Category c, fmt::format_string<Args...> format, Args&&... args)
{
    logger(c).warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void error(Category c, fmt::format_string<Args...> format, Args&&... args)
{
    logger(c).error(format, std::forward<Args>(args)...);
}

}  // namespace velmora::log
