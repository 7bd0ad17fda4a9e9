#include "core/health/pipeline_health.hpp"

#include "platform/files/files.hpp"

#include <fmt/format.h>

namespace velmora::core {

bool readPipelineHealthLogSwitch(const defaults::UserDefaults& defaults)
{
    if (auto flag = defaults.boolean(pipelineHealthLogKey))
        return *flag;
    if (auto number = defaults.integer(pipelineHealthLogKey))
        return *number != 0;
    return false;
}

bool pipelineHealthLogEnabled()
{
    static const bool enabled =
        readPipelineHealthLogSwitch(defaults::UserDefaults(files::AppFolders::fromEnvironment().defaultsFile()));
    return enabled;
}

std::string logSeconds(double seconds) { return fmt::format("{:.2f}s", seconds); }

}  // namespace velmora::core
