#include "platform/hash/member_hash.hpp"

#include <boost/container_hash/hash.hpp>

namespace velmora::platform {

std::size_t mixHash(std::size_t seed, std::size_t value) noexcept
{
    boost::hash_combine(seed, value);
    return seed;
}

}  // namespace velmora::platform
