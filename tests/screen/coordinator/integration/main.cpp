// Like the application, this test program is its own recognition helper.

#include "screen/ocr/helper_main.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (velmora::screen::runScreenOCRHelper(argc, argv))
        return 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
