#pragma once
// The application object of a shell test program, on the X server the test script starts: none
// without a DISPLAY, and the program's tests then skip.

#include <QApplication>

#include <cstdlib>

namespace velmora::app::testing {

inline QApplication* applicationOnTestDisplay(char* programName)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return nullptr;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char* argv[] = {programName, nullptr};
    return new QApplication(argc, argv);
}

}  // namespace velmora::app::testing
