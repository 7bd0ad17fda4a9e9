#include "updates/driver/update_build_settings.hpp"

namespace velmora::updates {

std::string_view buildUpdateFeedURL() { return VELMORA_UPDATE_FEED_URL; }
std::string_view buildUpdateKeys() { return VELMORA_UPDATE_KEYS; }

}  // namespace velmora::updates
