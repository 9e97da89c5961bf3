#pragma once
// Takes a picture of each window of a list: PROGRAM DIR [NAME...]
//
// Each entry has a name (the PNG's file name) and a function that builds the window with sample
// content. The program shows each one, waits until it is on the screen, grabs it and saves
// DIR/<name>.png. scripts/screenshots runs the screenshot programs under Xvfb.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

struct ScreenshotWindow {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    // The widget to photograph once the window shows (a sheet of it, say); the window when unset.
    std::function<QWidget*(QWidget*)> subject = {};
};

// Makes the application, then photographs the windows the arguments name (all without names).
// Exit status: 0 all taken, 1 a window failed, 2 wrong use.
int runScreenshots(int argc, char** argv, const std::function<std::vector<ScreenshotWindow>()>& windows);
