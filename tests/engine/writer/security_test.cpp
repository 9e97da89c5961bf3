// Standard security: O, U and the Encrypt dictionary for known inputs, and encrypted outputs that
// qpdf opens with each password and whose permissions it reports.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <poppler/Object.h>
#include <poppler/Dict.h>

#include "engine/writer/PdfWriter.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/writer/WriterTestSupport.h"

namespace {

using testpdf::shellQuote;
using writertest::Hex;

// Every file name takes the next value of the shared counter, so inputs and outputs within one
// test never overwrite each other.
class Security : public ::testing::Test {
protected:
    std::unique_ptr<PDFDoc> Open(testpdf::PdfBuilder &b)
    {
        const std::string path = temp_.file("in-" + std::to_string(++count_) + ".pdf");
        // A failed write is only reported; the open is still tried.
        EXPECT_TRUE(b.writeTo(path));
        return writertest::OpenDocument(path);
    }
    std::string Output() { return temp_.file("out-" + std::to_string(++count_) + ".pdf"); }

    testpdf::TempDir temp_;
    int count_ = 0;
};

// Both halves are the same fixed identifier; U depends on the first /ID string, so a fixed
// identifier keeps the expected U values fixed.
const char kId[] = "/ID [<000102030405060708090A0B0C0D0E0F> <000102030405060708090A0B0C0D0E0F>]";

TEST_F(Security, EncryptDictionaryForKnownInputs)
{
    // Expected values computed independently from the published algorithms.
    const struct {
        int bits;
        uint32_t permissions;
        // p is the /P the writer stores: 0x3C becomes 252 (0xFC) for 40 bits, and 0xF3C becomes -4
        // (0xFFFFFFFC as a signed 32-bit value) for 128 bits, so the writer sets bits above the
        // requested ones.
        int p, v, r;
        const char *o;
        const char *u; // for revision 3 only the first 16 bytes are defined
    } cases[] = {
        {40, 0x3C, 252, 1, 2, "94e8094419662a774442fb072e3d9f19e9d130ec09a4d0061e78fe920f7ab62f",
         "4742bc5dc5d0310210fdd10e1bd2d23a63a140ae19a60b1df4062e7327909ad0"},
        {128, 0xF3C, -4, 2, 3, "0ba3835f88f90388e74e54584125ce142be0de24c6b0d37746e075b891756671",
         "b5eeee15d9561a1fad6c9d5a195dde33"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        testpdf::PdfBuilder b;
        b.setTrailerExtra(kId);
        b.addPage("");
        auto doc = Open(b);
        ASSERT_TRUE(doc);
        // The table size is the first unused number, and the Encrypt dictionary is expected to
        // take exactly that number.
        const int last = doc->getXRef()->getNumObjects();
        PdfWriter writer(doc.get(), nullptr, nullptr);
        writer.SetupStandardSecurity(c.permissions, c.bits, "owner", "user");

        EXPECT_EQ(writer.EncryptObjectNumber(), last) << "the next number of the table";
        const ObjectEntry *entry = writer.FindEntry(writer.EncryptObjectNumber());
        ASSERT_TRUE(entry);
        // The dictionary exists only as an edited entry in the writer's table, read from
        // entry->edited before anything is written.
        EXPECT_EQ(entry->status, kStatusEdited);
        Dict *dict = entry->edited.getDict();
        // Both the key count and the key order are fixed, so any extra key or a reordering fails
        // here.
        ASSERT_EQ(dict->getLength(), 7);
        const char *order[] = {"Filter", "V", "R", "P", "Length", "O", "U"};
        for (int i = 0; i < 7; ++i) {
            EXPECT_STREQ(dict->getKey(i), order[i]);
        }
        EXPECT_TRUE(dict->lookup("Filter").isName("Standard"));
        EXPECT_EQ(dict->lookup("V").getInt(), c.v);
        EXPECT_EQ(dict->lookup("R").getInt(), c.r);
        EXPECT_EQ(dict->lookup("P").getInt(), c.p);
        EXPECT_EQ(dict->lookup("Length").getInt(), c.bits);
        EXPECT_EQ(Hex(dict->lookup("O").getString()->toStr()), c.o);
        const std::string u = Hex(dict->lookup("U").getString()->toStr());
        // Only as many hex digits as the expected prefix are compared: all 64 for 40 bits, the
        // first 32 for 128 bits; the stored U is 32 bytes in both cases.
        EXPECT_EQ(u.substr(0, std::string(c.u).size()), c.u);
        EXPECT_EQ(u.size(), 64u);
        EXPECT_TRUE(writer.Trailer()->lookupNF("Encrypt").isRef());
    }
}

TEST_F(Security, PasswordPaddingAndOwnerFallback)
{
    unsigned char full[32], cut[32], none[32], empty[32];
    const std::string forty = "0123456789012345678901234567890123456789";
    PdfWriter::PadPassword(forty.c_str(), full);
    // Only the first 32 bytes of a password count, so the 40-character password pads exactly like
    // its first 32 characters.
    PdfWriter::PadPassword(forty.substr(0, 32).c_str(), cut);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(full), 32), std::string(reinterpret_cast<char *>(cut), 32));
    // A null password and an empty one must give the same padding.
    PdfWriter::PadPassword(nullptr, none);
    PdfWriter::PadPassword("", empty);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(none), 32), std::string(reinterpret_cast<char *>(empty), 32));
    // The two ends of the padding are checked, so a shifted or shortened pad string fails.
    EXPECT_EQ(none[0], 0x28);
    EXPECT_EQ(none[31], 0x7A);

    // No owner password: O is made from the user password.
    auto oFor = [this](const char *owner) {
        testpdf::PdfBuilder b;
        b.setTrailerExtra(kId);
        b.addPage("");
        auto doc = Open(b);
        PdfWriter writer(doc.get(), nullptr, nullptr);
        writer.SetupStandardSecurity(0, 128, owner, "user");
        // Each call builds and opens a fresh source, so the three O values come from separate
        // writers.
        return writer.FindEntry(writer.EncryptObjectNumber())->edited.dictLookup("O").getString()->toStr();
    };
    EXPECT_EQ(oFor(""), oFor("user"));
    EXPECT_EQ(oFor(nullptr), oFor("user"));
    EXPECT_NE(oFor("owner"), oFor("user"));
}

// Writes a small encrypted file from a source whose trailer carries `trailerExtra`.
struct EncryptedOutput {
    std::string path;
    int secretObject = 0;
    int callbackObject = 0;
};

int PlainStreamCallback(PdfWriter *writer, int num, int gen, void *)
{
    // /Length is written as sizeof data - 1, the 20 text bytes; RC4 keeps the length, so the value
    // still holds after encryption.
    static const char data[] = "callback stream data";
    std::fprintf(writer->File(), "%d %d obj\n<</Length %zu/Label ", num, gen, sizeof data - 1);
    Object label(new GooString("callback label"));
    // The label goes through WriteObject with this object's number and generation, so it is
    // expected to come out encrypted like any other string of that object.
    writer->WriteObject(&label, num, gen);
    std::fprintf(writer->File(), ">>\nstream\n");
    std::string bytes = data;
    // A zero-length call comes before the real data, so an empty piece must leave the written
    // stream unchanged.
    writer->WriteStreamData(num, nullptr, 0, 0);
    writer->WriteStreamData(num, reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(), 1);
    std::fprintf(writer->File(), "\nendstream\nendobj\n");
    // The callback answers the number of stream bytes it wrote.
    return static_cast<int>(bytes.size());
}

TEST_F(Security, QpdfOpensOutputsWithEitherPasswordAndReportsPermissions)
{
    const struct {
        int bits;
        uint32_t permissions;
        const char *revision;
        const char *allowed[3];
        const char *refused[3];
    } cases[] = {
        // print (bit 3) and copy (bit 5) only
        {40,
         0x14,
         "R = 2",
         {"print high resolution: allowed", "extract for any purpose: allowed", nullptr},
         {"modify other: not allowed", "modify annotations: not allowed", nullptr}},
        {128,
         0x14,
         "R = 3",
         {"print low resolution: allowed", "extract for any purpose: allowed", nullptr},
         {"print high resolution: not allowed", "modify other: not allowed", "modify forms: not allowed"}},
        {128,
         0xF3C,
         "R = 3",
         {"print high resolution: allowed", "modify anything: allowed", "modify forms: allowed"},
         {nullptr, nullptr, nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, permissions " + std::to_string(c.permissions));
        testpdf::PdfBuilder b;
        b.addPage("BT /F1 12 Tf 10 10 Td (hello) Tj ET");
        auto doc = Open(b);
        EngineSettings settings = writertest::PlainSettings();
        PdfWriter writer(doc.get(), nullptr, &settings);
        writer.SetupStandardSecurity(c.permissions, c.bits, "owner-secret", "user-secret");
        const std::string path = Output();
        ASSERT_TRUE(writer.WriteFile(path.c_str()));

        std::string asUser, asOwner, wrong;
        EXPECT_EQ(writertest::Qpdf("--show-encryption --password=user-secret " + shellQuote(path), &asUser), 0);
        EXPECT_EQ(writertest::Qpdf("--show-encryption --password=owner-secret " + shellQuote(path), &asOwner), 0);
        // The wrong password's exit status is ignored; only its output is checked.
        writertest::Qpdf("--show-encryption --password=wrong " + shellQuote(path), &wrong);
        EXPECT_NE(asUser.find(c.revision), std::string::npos) << asUser;
        EXPECT_NE(asUser.find("Supplied password is user password"), std::string::npos) << asUser;
        EXPECT_NE(asOwner.find("Supplied password is owner password"), std::string::npos) << asOwner;
        EXPECT_NE(asOwner.find("User password = user-secret"), std::string::npos) << asOwner;
        EXPECT_EQ(wrong.find("Supplied password is"), std::string::npos) << wrong;
        for (const char *text : c.allowed) {
            if (text) {
                EXPECT_NE(asUser.find(text), std::string::npos) << text << "\n" << asUser;
            }
        }
        // The refused texts themselves say "not allowed", so the same presence check works for
        // them.
        for (const char *text : c.refused) {
            if (text) {
                EXPECT_NE(asUser.find(text), std::string::npos) << text << "\n" << asUser;
            }
        }
        std::string check;
        EXPECT_EQ(writertest::Qpdf("--check --password=user-secret " + shellQuote(path), &check), 0) << check;
    }
}

TEST_F(Security, IdentifiersOfAnyLengthOpenWithBothPasswords)
{
    // Identifiers of 7 bytes, 40 bytes and none at all, each tried with both key lengths.
    for (const std::string &id : std::vector<std::string>{"<41424344454647>", "<" + std::string(80, 'C') + ">", "<>"}) {
        for (int bits : {40, 128}) {
            SCOPED_TRACE(id + " " + std::to_string(bits));
            testpdf::PdfBuilder b;
            b.setTrailerExtra("/ID [" + id + " " + id + "]");
            b.addPage("");
            auto doc = Open(b);
            PdfWriter writer(doc.get(), nullptr, nullptr);
            writer.SetupStandardSecurity(0xF3C, bits, "owner-secret", "user-secret");
            const std::string path = Output();
            ASSERT_TRUE(writer.WriteFile(path.c_str()));
            for (const char *password : {"user-secret", "owner-secret"}) {
                std::string report;
                EXPECT_EQ(
                    writertest::Qpdf("--check --password=" + std::string(password) + " " + shellQuote(path), &report),
                    0)
                    << password << "\n"
                    << report;
            }
            // The output must open in poppler as well as pass qpdf's check.
            EXPECT_TRUE(writertest::OpenDocument(path, "user-secret")) << "poppler opens it too";
        }
    }
}

TEST_F(Security, OnlyTheEncryptDictionaryAndTrailerStayPlain)
{
    testpdf::PdfBuilder b;
    // The action's keys share names with keys of the Encrypt dictionary and the trailer, yet its
    // strings must still be encrypted because it is an ordinary object.
    const int action = b.addObject("<< /S /Launch /O (open-me) /U (use-me) /ID (ident) /Encrypt (enc) /T (text) >>");
    const int image = b.addImage(testpdf::imageSpec(2, 2, "/DeviceGray", 8, "", "abcd"));
    // The trailer's /Extra reference ties the action into the file through the trailer.
    b.setTrailerExtra(std::string(kId) + " /Extra " + testpdf::ref(action));
    b.addPage("");
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    ObjectEntry &entry = writer.Entry(image);
    // The image is replaced by a callback entry, so stream data written by a callback must be
    // encrypted too.
    entry.status = kStatusCallback;
    entry.callback = PlainStreamCallback;
    writer.SetupStandardSecurity(0xF3C, 128, "owner-secret", "user-secret");
    const std::string path = Output();
    ASSERT_TRUE(writer.WriteFile(path.c_str()));

    const std::string raw = testpdf::readFile(path);
    // The parentheses in "(enc)" and "(text)" limit the match to those string literals rather than
    // the same letters elsewhere in the file.
    for (const char *plain :
         {"open-me", "use-me", "ident", "(enc)", "(text)", "callback stream data", "callback label"}) {
        EXPECT_EQ(raw.find(plain), std::string::npos) << plain << " is not encrypted";
    }
    // The identifiers in the trailer are not encrypted.
    EXPECT_NE(raw.find("/ID[<000102030405060708090A0B0C0D0E0F> <"), std::string::npos);
    // qpdf decrypts with the user password and prints the keys sorted, so the exact decrypted
    // dictionary can be compared.
    EXPECT_EQ(writertest::QpdfObject(path, action, "user-secret"),
              "<< /Encrypt (enc) /ID (ident) /O (open-me) /S /Launch /T (text) /U (use-me) >>\n");
    EXPECT_NE(writertest::QpdfObject(path, image, "user-secret").find("/Label (callback label)"), std::string::npos);
    std::string data;
    // --raw-stream-data skips filter decoding; the callback wrote no filter, so the decrypted
    // bytes must equal its text.
    writertest::Qpdf("--show-object=" + std::to_string(image) + " --raw-stream-data --password=user-secret " +
                         shellQuote(path),
                     &data);
    EXPECT_EQ(data, "callback stream data");
}

TEST_F(Security, EncryptedSourceIsWrittenWithoutItsOldSecurityDictionary)
{
    testpdf::PdfBuilder b;
    b.addPage("BT (secret text) Tj ET");
    const std::string plain = temp_.file("plain.pdf");
    const std::string locked = temp_.file("locked.pdf");
    ASSERT_TRUE(b.writeTo(plain));
    // qpdf locks the source with 128-bit RC4 and preserves stream data, so the source content is
    // uncompressed once decrypted.
    ASSERT_EQ(writertest::Qpdf("--allow-weak-crypto --stream-data=preserve --encrypt u o 128 --use-aes=n -- " +
                               shellQuote(plain) + " " + shellQuote(locked)),
              0);
    // The locked file is opened with the user password "u".
    auto doc = writertest::OpenDocument(locked, "u");
    ASSERT_TRUE(doc);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    const std::string path = Output();
    ASSERT_TRUE(writer.WriteFile(path.c_str()));
    const std::string raw = testpdf::readFile(path);
    // The content string appears in plain text, so the output carries the decrypted data and no
    // new encryption.
    EXPECT_NE(raw.find("(secret text)"), std::string::npos);
    // No "/Standard" anywhere shows that the source's Encrypt dictionary was not copied.
    EXPECT_EQ(raw.find("/Standard"), std::string::npos) << "the source's O and U are not carried over";
    std::string report;
    EXPECT_EQ(writertest::Qpdf("--check " + shellQuote(path), &report), 0) << report;
    EXPECT_NE(report.find("File is not encrypted"), std::string::npos) << report;
}

} // namespace
