// Damaged and hostile structures: the scan returns, records only what is sound, and stays within
// memory (run under AddressSanitizer).
#include "ScanHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

using namespace testpdf;
using namespace scantest;

// Each case builds a structure that loops, nests deeply, overflows a number or stops short, and
// the scan must still return. A case that returns an object number also requires that image to be
// recorded despite the damage around it; a case that returns 0 asks only for termination and
// finite values.
TEST(ScanHostileInput, SelfReferenceAndDegenerateStructures)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        // Builds the page(s); returns the object number of an image that must be recorded, or 0.
        std::function<int(PdfBuilder&)> build;
    };
    const Case cases[] = {
        {"form that draws itself",
         [](PdfBuilder& b) {
             // Four by four gray pixels at eight bits need exactly 16 bytes, given unfiltered so
             // the image itself is sound.
             int img = b.addImage(imageSpec(4, 4, "/DeviceGray", 8, "", std::string(16, 'a')));
             // The number is reserved before the stream exists so that the form's own resources
             // can name it as /F.
             int form = b.reserve();
             b.setStream(form,
                         "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /F " + ref(form) +
                             " /Im " + ref(img) + " >> >>",
                         "/F Do " + drawXObject("Im", 1, 1));
             // Drawn at 72 points; the recursion through /F Do must end, and the image drawn after
             // it inside the form must be recorded.
             b.addPage(drawXObject("F", 72, 72), "<< /XObject << /F " + ref(form) + " >> >>");
             return img;
         }},
        {"pattern that fills with itself",
         [](PdfBuilder& b) {
             // Reserved first so that the pattern's resources can point /P back at the pattern,
             // whose cell fills with that same pattern.
             int pat = b.reserve();
             b.setStream(
                 pat,
                 "/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
                 "/Resources << /Pattern << /P " +
                     ref(pat) + " >> >>",
                 "/Pattern cs /P scn 0 0 10 10 re f");
             b.addPage("/Pattern cs /P scn 0 0 612 792 re f\n", "<< /Pattern << /P " + ref(pat) + " >> >>");
             return 0;
         }},
        {"transparency group with a huge box",
         [](PdfBuilder& b) {
             int img = b.addImage(imageSpec(4, 4, "/DeviceGray", 8, "", std::string(16, 'a')));
             // The box edges lie far beyond any page and beyond the integers a double holds
             // exactly.
             int group = b.addStream(
                 "/Type /XObject /Subtype /Form /BBox [-99999999999999999999 -99999999999 99999999999 99999999999] "
                 "/Group << /S /Transparency >> /Resources << /XObject << /Im " +
                     ref(img) + " >> >>",
                 drawXObject("Im", 4, 4));
             // The first draw shifts the group by 1e11 points and the second leaves it in place,
             // so at least one placement puts the image where it can be measured.
             b.addPage("q 1 0 0 1 100000000000 100000000000 cm /G Do Q /G Do\n",
                       "<< /XObject << /G " + ref(group) + " >> >>");
             return img;
         }},
        {"deeply nested groups",
         [](PdfBuilder& b) {
             int img = b.addImage(imageSpec(4, 4, "/DeviceGray", 8, "", std::string(16, 'a')));
             int inner = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency >> "
                                     "/Resources << /XObject << /Im " +
                                         ref(img) + " >> >>",
                                     drawXObject("Im", 4, 4));
             // Forty wrappers around the innermost group give 41 nested transparency groups, each
             // shifting by one unit, with the image at the bottom of the chain.
             for (int i = 0; i < 40; ++i)
                 inner = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency >> "
                                     "/Resources << /XObject << /G " +
                                         ref(inner) + " >> >>",
                                     "1 0 0 1 1 1 cm /G Do");
             b.addPage("/G Do\n", "<< /XObject << /G " + ref(inner) + " >> >>");
             return img;
         }},
        {"image with absurd size",
         [](PdfBuilder& b) {
             // Two billion by two billion RGB pixels backed by one byte; only the second, sound
             // image must be recorded.
             b.addImage(imageSpec(2000000000, 2000000000, "/DeviceRGB", 8, "", "x"));
             int img = b.addImage(imageSpec(4, 4, "/DeviceGray", 8, "", std::string(16, 'a')));
             // /Big names object 3 by number rather than through ref().
             b.addPage("/Big Do " + drawXObject("Im", 4, 4), "<< /XObject << /Big 3 0 R /Im " + ref(img) + " >> >>");
             return img;
         }},
        {"image reference to a missing object and to a non-image",
         [](PdfBuilder& b) {
             // A plain number object, so /B resolves to something that is not a stream.
             int num = b.addObject("42");
             int img = b.addImage(imageSpec(4, 4, "/DeviceGray", 8, "", std::string(16, 'a')));
             b.addPage("/A Do /B Do " + drawXObject("Im", 4, 4),
                       "<< /XObject << /A 999 0 R /B " + ref(num) + " /Im " + ref(img) + " >> >>");
             return img;
         }},
        {"DCT image with damaged header",
         [](PdfBuilder& b) {
             // A JPEG stream with damaged header bytes; the case still expects the image to be
             // recorded.
             std::string bad = std::string("\xFF\xD8\xFF\xDB\x00\x43\x07", 7) + std::string(20, '\x01');
             int img = b.addImage(imageSpec(8, 8, "/DeviceGray", 8, "/DCTDecode", bad));
             b.addPage(drawXObject("Im", 8, 8), "<< /XObject << /Im " + ref(img) + " >> >>");
             return img;
         }},
        {"truncated content with an unterminated inline image",
         [](PdfBuilder& b) {
             // The inline image declares 100 x 100 RGB pixels but gives three bytes and no EI
             // before the content ends.
             b.addPage("BI /W 100 /H 100 /CS /RGB /BPC 8 ID abc", "<< >>");
             return 0;
         }},
    };
    for (const Case& c : cases) {
        PdfBuilder b;
        int expected = c.build(b);
        auto usage = scanBuilt(b);
        // Every record, drawn or not, must hold finite resolutions, and every recorded one a
        // positive x resolution.
        for (const ImageUsage& r : usage) {
            EXPECT_TRUE(std::isfinite(r.xResolution) && std::isfinite(r.yResolution)) << c.what;
            if (r.recorded) {
                EXPECT_GT(r.xResolution, 0) << c.what;
            }
        }
        if (expected) {
            // The usage array is indexed by object number, so it must reach past the expected
            // image's number.
            ASSERT_GT(usage.size(), static_cast<std::size_t>(expected)) << c.what;
            EXPECT_TRUE(usage[static_cast<std::size_t>(expected)].recorded) << c.what;
        }
    }
}

// In an encrypted file the JPEG header is read after decryption; an image stored without any
// filter sits under the decryption layer only and is not taken as an image.
TEST(ScanHostileInput, EncryptedFile)
{
    // Encryption needs the qpdf command-line tool; without it the test is skipped rather than
    // failed.
    std::string version;
    if (runCommand("qpdf --version", &version) != 0)
        GTEST_SKIP() << "qpdf not available";
    PopplerSetup setup;
    PdfBuilder b;
    // Told apart by their widths, since the encrypting tool renumbers objects.
    int dct = b.addImage(imageSpec(8, 8, "/DeviceRGB", 8, "/DCTDecode", jpeg(8, 8, 3, 65)));
    // 9 x 8 gray pixels give 72 bytes before Flate.
    int flat = b.addImage(imageSpec(9, 8, "/DeviceGray", 8, "/FlateDecode", flate(std::string(72, 'a'))));
    // 80 bytes of 10 x 8 gray with no filter; once encrypted, the only layer on this stream is
    // encryption, and the test expects it not to be recorded.
    int raw = b.addImage(imageSpec(10, 8, "/DeviceGray", 8, "", std::string(80, 'a')));
    b.addPage(drawXObject("A", 8, 8) + drawXObject("B", 9, 8) + drawXObject("C", 10, 8),
              "<< /XObject << /A " + ref(dct) + " /B " + ref(flat) + " /C " + ref(raw) + " >> >>");
    TempDir dir;
    ASSERT_TRUE(b.writeTo(dir.file("plain.pdf")));
    // Each key length gives its own encrypted copy; the 40-bit one needs --allow-weak-crypto.
    for (const char* bits : {"40", "128", "256"}) {
        std::string out = dir.file(std::string("enc") + bits + ".pdf");
        // With object streams off, compression off and decode level none, every stream keeps the
        // filters written above, and qpdf adds only encryption.
        ASSERT_EQ(runCommand("qpdf --allow-weak-crypto --object-streams=disable --compress-streams=n "
                             "--decode-level=none --encrypt user owner " +
                             std::string(bits) + " -- " + shellQuote(dir.file("plain.pdf")) + " " + shellQuote(out) +
                             " 2>&1"),
                  0);
        // Opened with the user password given to qpdf.
        auto doc = openDoc(out, "user");
        ASSERT_TRUE(doc->isOk()) << bits;
        ASSERT_TRUE(doc->isEncrypted()) << bits;
        auto usage = scanDoc(*doc);
        // Keyed by width because qpdf renumbers objects; the pointers stay valid because usage is
        // not changed after this loop.
        std::map<int, const ImageUsage*> byWidth;
        for (const ImageUsage& r : usage)
            if (r.recorded)
                byWidth[r.width] = &r;
        ASSERT_TRUE(byWidth.count(8)) << bits;
        // 7 is the code the filter-chain test pairs with DCT; the quality 65 given to jpeg() can
        // only be estimated from the decrypted header.
        EXPECT_EQ(byWidth[8]->sourceCompression, 7) << bits;
        EXPECT_EQ(byWidth[8]->estimatedQuality, 65) << bits;
        ASSERT_TRUE(byWidth.count(9)) << bits;
        // 8 is the code paired with Flate.
        EXPECT_EQ(byWidth[9]->sourceCompression, 8) << bits;
        EXPECT_FALSE(byWidth.count(10)) << bits;
        // Exactly the JPEG and Flate images are recorded, and nothing else.
        EXPECT_EQ(byWidth.size(), 2u) << bits;
    }
}
