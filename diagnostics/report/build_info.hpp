// Version texts and the support address, as the build sets them.
#pragma once

#include <string>
#include <string_view>

namespace velmora::diagnostics {

std::string_view buildVersion();  // the marketing version, "2.0.0"
std::string_view buildNumber();  // the build number, "38"
std::string_view supportAddress();  // where issue reports are addressed
// "2.0.0 (38)": the version a crash record names.
std::string applicationVersionText();

}  // namespace velmora::diagnostics
