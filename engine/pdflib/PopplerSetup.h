#pragma once

// Process-wide settings of the PDF library for one engine call or one test: created when the
// process has none (and then removed again on destruction), always with error output silenced.

// Name of the PDF library's configuration file. The library on this platform takes a data folder
// rather than a configuration file, so the name is kept but not passed on.
inline constexpr const char *kPdfLibraryConfigName = ".pdftool";

class PopplerSetup {
public:
    PopplerSetup();
    ~PopplerSetup();
    PopplerSetup(const PopplerSetup &) = delete;
    PopplerSetup &operator=(const PopplerSetup &) = delete;

    // True when this object made the library's settings (and will remove them).
    bool created() const { return created_; }

private:
    bool created_ = false;
};
