#include "capture/source_control/source_control_types.hpp"

#include <boost/uuid/random_generator.hpp>

namespace velmora::capture {

Uuid makeRandomUuid()
{
    thread_local boost::uuids::random_generator generator;
    return generator();
}

}  // namespace velmora::capture
