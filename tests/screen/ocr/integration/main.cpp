// Like the application, this test program is its own recognition helper: it runs as the helper
// when started with the helper's flag, which is how the recognition tests reach Tesseract through
// /proc/self/exe. Started by the argument tests with VELMORA_HELPER_PROBE set, it reports "not
// the helper" with status 3 instead of running the tests again.

#include "screen/ocr/helper_main.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    if (std::getenv("VELMORA_HELPER_PROBE") != nullptr) {
        std::fputs("not the helper\n", stdout);
        return 3;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
