// The waits of this folder are templates; this unit gives the library an object file.
#include "core/wait/exclusive_resource_slot.hpp"
