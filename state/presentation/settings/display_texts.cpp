#include "state/presentation/settings/display_texts.hpp"

#include <cmath>

namespace velmora::state::settings {

std::int64_t fontSizePoints(double size)
{
    // Converting a non-finite or huge double to an integer is undefined behaviour.
    if (std::isnan(size))
        return 0;
    if (size < 0)
        size = 0;
    if (size > 1000)
        size = 1000;
    return static_cast<std::int64_t>(size);
}

std::string fontSizeText(double size) { return std::to_string(fontSizePoints(size)) + " pt"; }

}  // namespace velmora::state::settings
