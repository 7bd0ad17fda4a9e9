#include "diagnostics/report/build_info.hpp"

namespace velmora::diagnostics {

std::string_view buildVersion() { return VELMORA_VERSION; }
std::string_view buildNumber() { return VELMORA_BUILD_NUMBER; }
std::string_view supportAddress() { return VELMORA_SUPPORT_ADDRESS; }

std::string applicationVersionText() { return std::string(buildVersion()) + " (" + std::string(buildNumber()) + ")"; }

}  // namespace velmora::diagnostics
