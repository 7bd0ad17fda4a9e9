#include "state/presentation/windows/about_presentation.hpp"

#include "diagnostics/report/build_info.hpp"

namespace velmora::presentation {

std::string aboutVersionText(std::optional<std::string_view> shortVersion)
{
    if (!shortVersion || shortVersion->empty())
        return "0.0.0";
    return std::string(*shortVersion);
}

std::string aboutVersionText() { return aboutVersionText(diagnostics::buildVersion()); }

const AboutLinks& aboutLinks()
{
    static const AboutLinks links{
        VELMORA_MAKER_NAME,
        std::string(diagnostics::supportAddress()),
        "mailto:" + std::string(diagnostics::supportAddress()),
        VELMORA_PROJECT_URL,
        VELMORA_PROJECT_LINK_TITLE,
    };
    return links;
}

}  // namespace velmora::presentation
