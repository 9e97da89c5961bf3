// Data that the library decodes whole before its first byte (JBIG2, JPEG 2000, multi-scan JPEG) is
// decoded in a decoding process that a stop ends: it gives the bytes the library gives, and a stop
// (or the process's death) ends the reading at once with nothing left running.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poppler/Object.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/imaging/JpxEncoder.h"
#include "engine/pdflib/DecodeProcess.h"
#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/PopplerSetup.h"
#include "engine/pdflib/ReadStop.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WatchedChild.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using testpdf::ref;

// A JPEG 2000 file of a smooth picture.
std::string Jpx(int width, int height, int components)
{
    const int stored = components == 1 ? 1 : 4;
    std::vector<unsigned char> rows(static_cast<size_t>(width) * height * stored);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < stored; ++c)
                rows[(static_cast<size_t>(y) * width + x) * stored + c] =
                    static_cast<unsigned char>((x * 255 / width + y * (c + 1) * 3) & 255);
    unsigned char *data = nullptr;
    int size = 0;
    const char *space = components == 1 ? "DeviceGray" : "DeviceRGB";
    if (EncodeJPX(components, width, height, 8, static_cast<int64_t>(width) * stored, 8 * stored, 0.5f, rows.data(),
                  static_cast<int64_t>(rows.size()), &data, &size, space) != 0)
        return {};
    std::string jpx(reinterpret_cast<char *>(data), static_cast<size_t>(size));
    delete[] data;
    return jpx;
}

// The file's image object: its dictionary entries (without /Length) and stored data.
struct ImageCase {
    const char *name;
    std::string entries;
    std::string data;
    bool decodedWhole; // read through a decoding process
    std::string globals = {}; // the data of a Flate-coded JBIG2 globals stream, when not empty
};

std::vector<ImageCase> Cases()
{
    const std::string row = "\x0f\xf0\x55\xaa\x00\xff\x81\x18";
    const std::string page = testpdf::jbig2(row);
    // The page information segment (its 11-byte header and 19 bytes of data) and the region.
    const std::string pageInfo = page.substr(0, 30);
    const std::string region = page.substr(30);
    const std::string mask = "/Width 64 /Height 1 /ImageMask true";
    return {
        {"JBIG2", mask + " /Filter /JBIG2Decode", page, true},
        {"JBIG2 under Flate", mask + " /Filter [/FlateDecode /JBIG2Decode]", testpdf::flate(page), true},
        {"JBIG2 with globals", mask + " /Filter /JBIG2Decode /DecodeParms << /JBIG2Globals GLOBALS >>", region,
         true, pageInfo},
        {"JBIG2 of a large page", "/Width 3000 /Height 2000 /ImageMask true /Filter /JBIG2Decode",
         testpdf::jbig2BlankPage(3000, 2000), true},
        {"JPEG 2000 in colour",
         "/Width 40 /Height 30 /Filter /JPXDecode", Jpx(40, 30, 3), true},
        {"JPEG 2000 with an indexed colour space",
         "/Width 40 /Height 30 /ColorSpace [/Indexed /DeviceRGB 1 <000000ffffff>] /BitsPerComponent 8 "
         "/Filter /JPXDecode",
         Jpx(40, 30, 1), true},
        {"progressive JPEG", "/Width 48 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
         testpdf::jpeg(48, 32, 3, 75, {}, testpdf::JpegScans::Progressive), true},
        {"JPEG a component at a time",
         "/Width 48 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter [/ASCIIHexDecode /DCTDecode]",
         testpdf::asciiHex(testpdf::jpeg(48, 32, 3, 75, {}, testpdf::JpegScans::ComponentByComponent)), true},
        {"JPEG made by a JBIG2 decoder",
         "/Width 16 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/JBIG2Decode /DCTDecode]",
         testpdf::jbig2(testpdf::jpeg(16, 8, 1, 60)), true},
        {"baseline JPEG", "/Width 48 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
         testpdf::jpeg(48, 32, 3, 75), false},
        {"Flate", "/Width 8 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
         testpdf::flate("0123456789abcdef"), false},
    };
}

// Builds a file whose object 3 is the case's image, writes it (encrypted with AES-256 when asked)
// and opens it as the engine does.
std::unique_ptr<PDFDoc> OpenCase(const ImageCase &c, bool encrypted, const testpdf::TempDir &dir, int *num)
{
    testpdf::PdfBuilder b;
    std::string entries = c.entries;
    if (!c.globals.empty()) {
        const int globals = b.addStream("/Filter /FlateDecode", testpdf::flate(c.globals));
        entries.replace(entries.find("GLOBALS"), 7, ref(globals));
    }
    *num = b.addStream("/Type /XObject /Subtype /Image " + entries, c.data);
    b.addPage("q 10 0 0 10 0 0 cm /Im Do Q", "<< /XObject << /Im " + ref(*num) + " >> >>");
    const std::string plain = dir.file("plain.pdf");
    EXPECT_TRUE(b.writeTo(plain));
    std::string path = plain;
    std::optional<GooString> password;
    if (encrypted) {
        path = dir.file("aes.pdf");
        const std::string command = "qpdf --encrypt user owner 256 -- '" + plain + "' '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        password = GooString("user");
    }
    std::string problem;
    auto doc = OpenPdfFile(path.c_str(), std::nullopt, password, &problem);
    EXPECT_TRUE(doc && doc->isOk()) << problem;
    // The image's number in the file written (the encrypted copy numbers its objects anew).
    if (doc && doc->isOk()) {
        Dict *resources = doc->getPage(1)->getResourceDict();
        const Object images = resources ? resources->lookup("XObject") : Object(objNull);
        *num = images.isDict() && images.dictLookupNF("Im").isRef() ? images.dictLookupNF("Im").getRefNum() : 0;
    }
    return doc;
}

std::string ReadInLibrary(Stream *stream)
{
    std::string bytes;
    stream->reset();
    for (int c; (c = stream->getChar()) != EOF;)
        bytes.push_back(static_cast<char>(c));
    stream->close();
    return bytes;
}

std::string ReadThrough(DecodedReader &reader)
{
    std::string bytes;
    unsigned char block[1000];
    for (int got; (got = reader.Read(block, sizeof block)) > 0;)
        bytes.append(reinterpret_cast<char *>(block), static_cast<size_t>(got));
    return bytes;
}

// A file whose one image is JBIG2 data that keeps the library decoding for a long time.
std::string SlowImageFile(const testpdf::TempDir &dir, int *num)
{
    testpdf::PdfBuilder b;
    *num = b.addStream("/Type /XObject /Subtype /Image /Width 20000 /Height 20000 /ImageMask true "
                       "/Filter /JBIG2Decode",
                       testpdf::jbig2SlowPage(20000, 20000));
    b.addPage("q 612 0 0 792 0 0 cm /Im Do Q", "<< /XObject << /Im " + ref(*num) + " >> >>");
    const std::string path = dir.file("slow.pdf");
    EXPECT_TRUE(b.writeTo(path));
    return path;
}

// SlowImageFile's image, of its document opened as the engine opens it.
Object OpenSlowImage(const testpdf::TempDir &dir, std::unique_ptr<PDFDoc> *doc)
{
    int num = 0;
    const std::string path = SlowImageFile(dir, &num);
    std::string problem;
    *doc = OpenPdfFile(path.c_str(), std::nullopt, std::nullopt, &problem);
    EXPECT_TRUE(*doc) << problem;
    return *doc ? (*doc)->getXRef()->fetch(num, 0) : Object(objNull);
}

// The library set up, and SlowImageFile's image opened in a folder of its own.
struct SlowImage {
    PopplerSetup setup;
    testpdf::TempDir dir;
    std::unique_ptr<PDFDoc> doc;
    Object image = OpenSlowImage(dir, &doc);
};

} // namespace

// Every kind of data the library decodes whole comes out of the decoding process exactly as the
// library gives it, plain and encrypted, with filters below it and globals beside it; other data
// is read from the stream itself. The JPEG 2000 decoder's image parameters are the library's too.
TEST(DecodeProcess, GivesTheLibrarysBytes)
{
    PopplerSetup setup;
    for (const bool encrypted : {false, true}) {
        for (const ImageCase &c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ""));
            testpdf::TempDir dir;
            int num = 0;
            auto doc = OpenCase(c, encrypted, dir, &num);
            ASSERT_TRUE(doc);
            Object image = doc->getXRef()->fetch(num, 0);
            ASSERT_TRUE(image.isStream());
            const std::string expected = ReadInLibrary(image.getStream());
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(DecodesWhole(image.getStream()), c.decodedWhole);

            DecodedReader reader(image.getStream(), nullptr);
            reader.Reset();
            EXPECT_EQ(reader.InProcess(), c.decodedWhole);
            EXPECT_EQ(ReadThrough(reader), expected);
            reader.Close();
            // Read again from the start, by the process that is now waiting.
            reader.Reset();
            EXPECT_EQ(ReadThrough(reader), expected);
            // The decoders below the last one, as a reader of what they make reads them.
            Stream *below = image.getStream()->getNextStream();
            if (below && below != image.getStream()->getUndecodedStream()) {
                const std::string made = ReadInLibrary(below);
                DecodedReader belowReader(below, nullptr);
                belowReader.Reset();
                EXPECT_EQ(belowReader.InProcess(), DecodesWhole(below));
                EXPECT_EQ(ReadThrough(belowReader), made);
            }

            if (image.getStream()->getKind() == strJPX) {
                int bits = 0, libraryBits = 0;
                StreamColorSpaceMode mode = streamCSNone, libraryMode = streamCSNone;
                ASSERT_TRUE(WholeImageParams(image.getStream(), nullptr, &bits, &mode));
                Object again = doc->getXRef()->fetch(num, 0);
                again.getStream()->getImageParams(&libraryBits, &libraryMode);
                EXPECT_EQ(bits, libraryBits);
                EXPECT_EQ(mode, libraryMode);
            }
        }
    }
}

// A stop ends a long decoding at once: the reading ends with nothing, and the decoding process,
// which alone was busy, is gone.
TEST(DecodeProcess, StopEndsTheDecoding)
{
    SlowImage slow;
    Object &image = slow.image;
    ASSERT_TRUE(image.isStream());

    std::vector<pid_t> decoding;
    ReadStop stop([&] {
        decoding = testpdf::decodingProcessesOf(getpid());
        return !decoding.empty();
    });
    DecodedReader reader(image.getStream(), &stop);
    reader.Reset();
    ASSERT_TRUE(reader.InProcess());
    unsigned char block[100];
    EXPECT_EQ(reader.Read(block, sizeof block), 0);
    EXPECT_TRUE(stop.Requested());
    ASSERT_FALSE(decoding.empty());
    for (pid_t pid : decoding)
        EXPECT_TRUE(testpdf::processGone(pid)) << pid;
    EXPECT_TRUE(testpdf::decodingProcessesOf(getpid()).empty());
}

// A decoding process that dies in the middle (the library crashing in it, say) ends that reading
// without data and without waiting; the next reading starts a new process.
TEST(DecodeProcess, SurvivesTheDeathOfAProcess)
{
    SlowImage slow;
    Object &image = slow.image;
    ASSERT_TRUE(image.isStream());

    bool killed = false;
    ReadStop watch([&] {
        for (pid_t pid : testpdf::decodingProcessesOf(getpid()))
            killed = kill(pid, SIGKILL) == 0 || killed;
        return false;
    });
    DecodedReader reader(image.getStream(), &watch);
    reader.Reset();
    ASSERT_TRUE(reader.InProcess());
    unsigned char block[100];
    EXPECT_EQ(reader.Read(block, sizeof block), 0);
    EXPECT_TRUE(killed);
    EXPECT_FALSE(watch.Requested());
    reader.Close();

    const ImageCase small = Cases().front();
    testpdf::TempDir other;
    int num = 0;
    auto smallDoc = OpenCase(small, false, other, &num);
    ASSERT_TRUE(smallDoc);
    Object smallImage = smallDoc->getXRef()->fetch(num, 0);
    DecodedReader next(smallImage.getStream(), nullptr);
    next.Reset();
    EXPECT_TRUE(next.InProcess());
    Object again = smallDoc->getXRef()->fetch(num, 0);
    EXPECT_EQ(ReadThrough(next), ReadInLibrary(again.getStream()));
}

namespace {

// Callbacks that answer "stop" once a decoding process of this process is at work.
struct StopOnceDecoding : enginetest::Callbacks {
    std::vector<pid_t> decoding;
    StopOnceDecoding()
    {
        record.checkCancel = [](void *context) {
            auto *self = static_cast<StopOnceDecoding *>(context);
            for (pid_t pid : testpdf::decodingProcessesOf(getpid())) {
                if (self->decoding.empty() && testpdf::processRunning(pid))
                    self->decoding.push_back(pid);
            }
            return self->decoding.empty() ? 0 : 1;
        };
    }
};

} // namespace

// A run stopped while the library decodes a large JBIG2 page ends as cancelled, with no output and
// no decoding left running.
TEST(DecodeProcess, StopEndsARunInTheMiddleOfTheDecoding)
{
    testpdf::TempDir dir;
    int num = 0;
    const std::string input = SlowImageFile(dir, &num);
    const std::string output = dir.file("out.pdf");
    enginetest::Options options;
    StopOnceDecoding callbacks;
    callbacks.Install(options);
    EXPECT_EQ(enginetest::Run(input, output, options), 2);
    ASSERT_FALSE(callbacks.decoding.empty());
    for (pid_t pid : callbacks.decoding)
        EXPECT_TRUE(testpdf::processGone(pid)) << pid;
    EXPECT_EQ(testpdf::namesIn(dir.path().string()), std::vector<std::string>{"slow.pdf"});
}

// While the progress stands still for a long decoding, the engine names what it is busy with: the
// image it makes, named once.
TEST(DecodeProcess, AStandstillNamesTheImageBeingMade)
{
    testpdf::TempDir dir;
    int num = 0;
    const std::string input = SlowImageFile(dir, &num);
    enginetest::Options options;
    struct StopOnceNamed : enginetest::Callbacks {
        std::string named;
        StopOnceNamed(int num) : named("status:Making image " + std::to_string(num))
        {
            record.checkCancel = [](void *context) {
                auto *self = static_cast<StopOnceNamed *>(context);
                return std::count(self->calls.begin(), self->calls.end(), self->named) > 0 ? 1 : 0;
            };
        }
    } callbacks(num);
    callbacks.Install(options);
    EXPECT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), 2);
    EXPECT_EQ(std::count(callbacks.calls.begin(), callbacks.calls.end(), callbacks.named), 1);
    // The phases are still named first, each once.
    EXPECT_EQ(std::count(callbacks.calls.begin(), callbacks.calls.end(), "status:Scanning PDF..."), 1);
    EXPECT_EQ(std::count(callbacks.calls.begin(), callbacks.calls.end(), "status:Zederoing PDF..."), 1);
}
