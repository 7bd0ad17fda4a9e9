#include "state/availability/profile_commit_coordinating.hpp"

namespace velmora::state {

ProfileCommitCoordinating::~ProfileCommitCoordinating() = default;

}  // namespace velmora::state
