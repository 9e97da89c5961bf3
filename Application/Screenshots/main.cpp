// Takes a picture of each of the application's windows: vantrim-screenshots DIR [NAME...]
//
// Every window that should be looked at has an entry in windows() below: a name (the
// PNG's file name) and a function that builds the window with sample content.
// scripts/screenshots runs it under Xvfb.
#include "Application/Screenshots/Screenshots.h"

namespace {

// The windows to take pictures of, in order.
std::vector<ScreenshotWindow> windows()
{
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    return runScreenshots(argc, argv, windows);
}
