// The update feed this build reads: its https URL and the ed25519 public keys (hexadecimal) that
// sign it, set by a distribution at configure time (VELMORA_UPDATE_FEED_URL, VELMORA_UPDATE_KEYS).
// Empty in a build without them: the update services then exist and say "not configured".
#pragma once

#include <string_view>

namespace velmora::updates {

std::string_view buildUpdateFeedURL();
std::string_view buildUpdateKeys();

}  // namespace velmora::updates
