// Moved to the test-support library; kept so that tests written against this path still build.
#pragma once

#include "test_support/main_thread.hpp"
