#pragma once

// Helpers of the encoder tests: encode rows through a file-only PDF writer, decode stream data
// with poppler's own filters, and make test pictures.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>

#include <poppler/Object.h>
#include <poppler/Dict.h>
#include <poppler/Stream.h>

#include <gtest/gtest.h>

#include "engine/EngineSettings.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/writer/PdfWriter.h"

namespace imagingtest {

struct Encoded {
    bool opened = false;
    bool rowsOk = true;
    bool closed = false;
    int64_t outputLength = 0;
    std::string data; // the bytes that reached the file
};

using Configure = std::function<void(ImageCompress &)>;

// Encodes `pixels` (rows of ceil(comps * width * bits / 8) bytes) into a temporary file through a
// file-only writer and answers what reached the file.
inline Encoded Encode(int code, int width, int height, int bits, int comps, bool predictor, const std::string &pixels,
                      const Configure &configure = {})
{
    Encoded result;
    FILE *file = std::tmpfile();
    EXPECT_NE(nullptr, file);
    if (file == nullptr)
        return result;
    {
        PdfWriter writer(file);
        ImageCompress encoder;
        result.opened = encoder.Open(&writer, 7, code, width, height, bits, comps, predictor, false);
        if (result.opened) {
            if (configure)
                configure(encoder);
            const size_t rowBytes = size_t((int64_t(comps) * width * bits + 7) / 8);
            for (int y = 0; y < height && result.rowsOk; ++y)
                result.rowsOk =
                    encoder.WriteScanline(reinterpret_cast<const unsigned char *>(pixels.data()) + y * rowBytes);
            result.closed = encoder.Close();
            result.outputLength = encoder.outputLength;
        }
    }
    std::fflush(file);
    std::rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        result.data.append(buffer, got);
    std::fclose(file);
    return result;
}

struct Param {
    const char *key;
    int value;
};

// Decodes data with one of poppler's filters, built from a /DecodeParms dictionary as a PDF reader
// would build it.
inline std::string Decode(const std::string &data, const char *filter, std::initializer_list<Param> params,
                          size_t limit)
{
    Object parms(new Dict(static_cast<XRef *>(nullptr)));
    for (const Param &p : params)
        parms.dictAdd(p.key, std::strcmp(p.key, "BlackIs1") == 0 ? Object(p.value != 0) : Object(p.value));
    Object dict(new Dict(static_cast<XRef *>(nullptr)));
    dict.dictAdd("Filter", Object(objName, filter));
    dict.dictAdd("DecodeParms", std::move(parms));
    Stream *base = new MemStream(data.data(), 0, Goffset(data.size()), Object(new Dict(static_cast<XRef *>(nullptr))));
    Stream *stream = base->addFilters(dict.getDict());
    if (stream == base) {
        delete base;
        return {};
    }
    std::string out;
    stream->reset();
    int c;
    while (out.size() < limit && (c = stream->getChar()) != EOF)
        out.push_back(static_cast<char>(c));
    stream->close();
    delete stream;
    return out;
}

inline std::string Pattern(size_t size, unsigned seed, bool runs)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        if (runs && i > 0 && gen() % 4 != 0)
            s[i] = s[i - 1];
        else
            s[i] = static_cast<char>(gen());
    }
    return s;
}

// A smooth picture, 8 bits per component.
inline std::string Smooth(int width, int height, int comps)
{
    std::string s;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < comps; ++k)
                s.push_back(
                    static_cast<char>(128 + 100 * std::sin(0.11 * x + 0.07 * y + k) * std::cos(0.05 * (x - y) - k)));
    return s;
}

inline double MeanAbsDiff(const std::string &a, const std::string &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
    return sum / double(a.size());
}

} // namespace imagingtest
