// Mean structural similarity of two rendered pages.
//
//   ssim a.ppm b.ppm      prints the mean SSIM of the two images' luma, from 0 to 1.
//
// Reads binary PGM (P5) and PPM (P6) files with 8-bit samples, as pdftoppm writes them. The index
// is computed on 8x8 windows with the usual constants (K1 = 0.01, K2 = 0.03, L = 255) and averaged
// over all windows. Images of different sizes score 0.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// luma holds width × height samples row by row, in the 0..255 range of the input.
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<float> luma;
};

// A '#' starts a comment that runs to the end of the line. A token ends at the first whitespace,
// and that one character is consumed, which leaves the stream at the raster after maxval as PGM
// and PPM require. A token cut off by end of file still counts.
bool ReadToken(std::istream &in, std::string &token)
{
    token.clear();
    int c;
    while ((c = in.get()) != EOF) {
        if (c == '#') {
            while ((c = in.get()) != EOF && c != '\n') {}
            continue;
        }
        if (std::isspace(c)) {
            if (!token.empty())
                return true;
            continue;
        }
        token.push_back(static_cast<char>(c));
    }
    return !token.empty();
}

// At most 9 digits keeps strtol within long. The whole token must be a number above 0 and at most
// limit.
bool ReadNumber(std::istream &in, long &value, long limit)
{
    std::string token;
    if (!ReadToken(in, token) || token.size() > 9)
        return false;
    char *end = nullptr;
    value = std::strtol(token.c_str(), &end, 10);
    return *end == '\0' && value > 0 && value <= limit;
}

bool ReadImage(const char *path, Gray &image)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    if (!in || !ReadToken(in, magic) || (magic != "P5" && magic != "P6"))
        return false;
    long width, height, maxval;
    // A maxval of at most 255 means one byte per sample.
    if (!ReadNumber(in, width, 100000) || !ReadNumber(in, height, 100000) || !ReadNumber(in, maxval, 255))
        return false;
    const int channels = magic == "P6" ? 3 : 1;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The limit of 2^28 pixels (268,435,456) bounds the allocation before anything is read.
    if (pixels > (size_t(1) << 28))
        return false;
    std::vector<unsigned char> raw(pixels * channels);
    // A file shorter than its header announces fails to read.
    if (!in.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(raw.size())))
        return false;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.luma.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        if (channels == 1) {
            image.luma[i] = raw[i];
        } else {
            const unsigned char *p = &raw[i * 3];
            // Color is reduced to luma with the Rec. 601 weights 0.299, 0.587 and 0.114.
            image.luma[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
        }
    }
    return true;
}

double MeanSsim(const Gray &a, const Gray &b)
{
    if (a.width != b.width || a.height != b.height)
        return 0.0;
    // 8x8 windows; a page smaller than that is compared as one window.
    const int kWindow = std::min({8, a.width, a.height});
    // c1 = 2.55² = 6.5025 and c2 = 7.65² = 58.5225, which keep the ratio stable when means or
    // variances are near 0.
    constexpr double c1 = (0.01 * 255) * (0.01 * 255);
    constexpr double c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0.0;
    long windows = 0;
    for (int y = 0; y + kWindow <= a.height; y += kWindow) {
        for (int x = 0; x + kWindow <= a.width; x += kWindow) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < kWindow; ++j) {
                const size_t row = static_cast<size_t>(y + j) * a.width + x;
                for (int i = 0; i < kWindow; ++i) {
                    const double va = a.luma[row + i], vb = b.luma[row + i];
                    sa += va;
                    sb += vb;
                    saa += va * va;
                    sbb += vb * vb;
                    sab += va * vb;
                }
            }
            const double n = double(kWindow) * kWindow;
            const double ma = sa / n, mb = sb / n;
            // Variance and covariance are taken as the mean of products minus the product of
            // means.
            const double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
            // Identical windows give va = vb = cov, so numerator and denominator are equal and the
            // window scores 1.
            total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    }
    return windows > 0 ? total / windows : 0.0;
}

} // namespace

int main(int argc, char **argv)
{
    // Wrong usage and unreadable files both exit with status 2.
    if (argc != 3) {
        std::cerr << "usage: ssim a.ppm b.ppm\n";
        return 2;
    }
    Gray a, b;
    if (!ReadImage(argv[1], a)) {
        std::cerr << "ssim: cannot read " << argv[1] << "\n";
        return 2;
    }
    if (!ReadImage(argv[2], b)) {
        std::cerr << "ssim: cannot read " << argv[2] << "\n";
        return 2;
    }
    std::printf("%.4f\n", MeanSsim(a, b));
    return 0;
}
