// Version texts and the support address, as the build sets them.
#pragma once

#include <string>
#include <string_view>

namespace velmora::diagnostics {

std::string_view buildVersion();  // the marketing version, "0.1.0"
std::string_view buildNumber();  // the build number, "1"
std::string_view supportAddress();  // where issue reports are addressed
// "0.1.0 (1)": the version a crash record names.
std::string applicationVersionText();

}  // namespace velmora::diagnostics
