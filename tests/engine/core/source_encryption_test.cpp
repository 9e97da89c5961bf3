// Encrypted inputs: the empty owner password tried as readers try it, the hint of a file that may
// not be changed, and encryption the library cannot decrypt refused rather than copied as if plain.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/Engine.h"
#include "engine/writer/MD5.h"
#include "engine/writer/PdfWriter.h"
#include "engine/writer/RC4.h"
#include "logging/ALF.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::LogCapture;
using enginetest::Options;

// A dark rectangle over a quarter of the page: a page whose content is still encrypted shows none.
const char kContent[] = "0 0 0.5 rg 100 100 300 400 re f\n";

std::string PlainPage()
{
    testpdf::PdfBuilder b;
    b.addPage(kContent);
    return b.build();
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes)
        text += {digits[c >> 4], digits[c & 15]};
    return text;
}

std::string Md5(const std::string &bytes)
{
    const std::array<unsigned char, 16> digest = MD5Digest(bytes.data(), bytes.size());
    return std::string(reinterpret_cast<const char *>(digest.data()), digest.size());
}

std::string Rc4(const std::string &key, std::string data)
{
    RC4State state;
    RC4Init(&state, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    RC4Apply(&state, reinterpret_cast<unsigned char *>(data.data()), data.size());
    return data;
}

// Twenty rounds of RC4, each with the key's bytes XORed with the round number.
std::string Rc4Rounds(const std::string &key, std::string data)
{
    for (int round = 0; round < 20; ++round) {
        std::string k = key;
        for (char &c : k)
            c = static_cast<char>(c ^ round);
        data = Rc4(k, data);
    }
    return data;
}

// The lowest `count` bytes of the value, least significant first.
std::string LowBytes(uint32_t value, int count)
{
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += static_cast<char>(value >> (8 * i) & 0xff);
    return bytes;
}

std::string Padded(const char *password)
{
    unsigned char padded[32];
    PdfWriter::PadPassword(password, padded);
    return std::string(reinterpret_cast<const char *>(padded), 32);
}

// The page encrypted with RC4 and a 128-bit key (revision 3), granting the user password no
// permission, with an owner value made from the empty owner password itself. Writers that follow
// the PDF reference take the user password in place of an empty owner password; some writers do
// not, and only their files have a user password beside an empty owner password.
std::string EmptyOwnerPasswordFile(const char *user)
{
    const int32_t permissions = -3904; // every permission bit off
    const std::string id(16, '\x5a');
    std::string ownerKey = Md5(Padded(""));
    for (int i = 0; i < 50; ++i)
        ownerKey = Md5(ownerKey);
    const std::string owner = Rc4Rounds(ownerKey, Padded(user));
    std::string fileKey = Md5(Padded(user) + owner + LowBytes(static_cast<uint32_t>(permissions), 4) + id);
    for (int i = 0; i < 50; ++i)
        fileKey = Md5(fileKey);
    const std::string userValue = Rc4Rounds(fileKey, Md5(Padded(nullptr) + id)) + std::string(16, '\0');

    testpdf::PdfBuilder b;
    const int contents = b.reserve();
    const std::string objectKey = Md5(fileKey + LowBytes(contents, 3) + LowBytes(0, 2));
    b.setStream(contents, "", Rc4(objectKey, kContent));
    testpdf::PageSpec page;
    page.noContents = true;
    page.extra = "/Contents " + testpdf::ref(contents);
    b.addPage(page);
    const int encrypt = b.addObject("<< /Filter /Standard /V 2 /R 3 /Length 128 /P " + std::to_string(permissions) +
                                    " /O <" + Hex(owner) + "> /U <" + Hex(userValue) + "> >>");
    b.setTrailerExtra("/Encrypt " + testpdf::ref(encrypt) + " /ID [<" + Hex(id) + "> <" + Hex(id) + ">]");
    return b.build();
}

// The page, unencrypted, with an encryption dictionary whose crypt filters are given by the text.
std::string IdentityFilteredFile(const std::string &cryptFilters)
{
    testpdf::PdfBuilder b;
    b.addPage(kContent);
    const std::string value = "<" + std::string(64, '7') + ">";
    const int encrypt = b.addObject("<< /Filter /Standard /V 4 /R 4 /Length 128 /P -4 /O " + value + " /U " + value +
                                    " " + cryptFilters + " >>");
    b.setTrailerExtra("/Encrypt " + testpdf::ref(encrypt) + " /ID [<" + std::string(32, '1') + "> <" +
                      std::string(32, '1') + ">]");
    return b.build();
}

class SourceEncryptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plain_ = dir_.file("plain.pdf");
        ASSERT_TRUE(testpdf::writeFile(plain_, PlainPage()));
        plainPage_ = enginetest::RenderPage(plain_, 1, 36);
    }

    // The plain page encrypted by qpdf with the arguments given before "--".
    std::string Qpdf(const std::string &name, const std::string &arguments)
    {
        const std::string path = dir_.file(name);
        const int status = testpdf::runCommand("qpdf --object-streams=disable " + arguments + " -- " +
                                               testpdf::shellQuote(plain_) + " " + testpdf::shellQuote(path));
        EXPECT_EQ(status, 0) << "qpdf " << arguments;
        return path;
    }

    std::string Write(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(testpdf::writeFile(path, bytes));
        return path;
    }

    // The output shows the page as the unencrypted file does.
    void ExpectThePage(const std::string &output, const char *what)
    {
        EXPECT_TRUE(enginetest::QpdfCheck(output)) << what;
        enginetest::ExpectSameInk(plainPage_, enginetest::RenderPage(output, 1, 36), what);
    }

    testpdf::TempDir dir_;
    std::string plain_;
    std::string plainPage_;
};

TEST_F(SourceEncryptionTest, AnEmptyOwnerPasswordOpensTheFileWithoutAPassword)
{
    struct Case {
        const char *what;
        std::string path;
    } cases[] = {
        {"no passwords, changes forbidden", Qpdf("both-empty.pdf", "--encrypt '' '' 128 --use-aes=y --modify=none")},
        {"a user password, no owner password", Write("owner-empty.pdf", EmptyOwnerPasswordFile("u"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The application asks with the password typed (or none) as the owner password.
        EXPECT_EQ(CheckDocumentAccess(c.path.c_str(), nullptr, nullptr), kResultDone);
        EXPECT_EQ(CheckDocumentAccess(c.path.c_str(), nullptr, "typed"), kResultDone);

        Options options;
        const std::string output = dir_.file("out.pdf");
        EXPECT_EQ(enginetest::Run(c.path, output, options), kResultDone);
        ExpectThePage(output, c.what);

        const std::string cliOutput = dir_.file("cli.pdf");
        const enginetest::Outcome o =
            enginetest::RunCli("-password '' -o " + testpdf::shellQuote(cliOutput) + " " + testpdf::shellQuote(c.path));
        EXPECT_EQ(o.status, 0) << o.out;
        ExpectThePage(cliOutput, c.what);
    }
}

TEST_F(SourceEncryptionTest, AFileThatMayNotBeChangedAsksForItsOwnerPassword)
{
    const std::string open = Qpdf("open.pdf", "--encrypt '' owner 256 --modify=none");
    const std::string locked = Qpdf("locked.pdf", "--encrypt user owner 256 --modify=none");
    const std::string output = testpdf::shellQuote(dir_.file("out.pdf"));
    const std::string engineSays = "Error: User password must be provided to process an encrypted PDF: ";
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"-o " + output + " " + testpdf::shellQuote(open), kResultPasswordNeeded,
         engineSays + open +
             ": its permissions allow changes only with its owner password\n"
             "vantrim-engine: " +
             open + " is encrypted: changing it needs its owner password: give it with -password\n"},
        {"-password user -o " + output + " " + testpdf::shellQuote(locked), kResultPasswordNeeded,
         "vantrim-engine: " + locked +
             " is encrypted: the password given is not its owner password, which changing it needs (-password)\n"},
        {"-password owner -o " + output + " " + testpdf::shellQuote(locked), kResultDone, ""},
    };
    for (const Case &c : cases) {
        const enginetest::Outcome o = enginetest::RunCli(c.arguments);
        EXPECT_EQ(o.status, c.status) << c.arguments << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.arguments << "\n" << o.out;
    }
}

// Replaces the only occurrence of `from` with `to` of the same length, so that every offset of the
// file stays right.
std::string Patched(const std::string &path, const std::string &from, const std::string &to)
{
    std::string bytes = testpdf::readFile(path);
    const size_t at = bytes.find(from);
    EXPECT_EQ(from.size(), to.size());
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(bytes.find(from, at + 1), std::string::npos) << from << " occurs twice";
    if (at != std::string::npos)
        bytes.replace(at, from.size(), to);
    return bytes;
}

TEST_F(SourceEncryptionTest, EncryptionTheLibraryCannotDecryptIsRefused)
{
    const std::string rc4 = Qpdf("rc4.pdf", "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n");
    const std::string aes = Qpdf("aes128.pdf", "--encrypt '' owner 128 --use-aes=y");
    const std::string rc4Bytes = testpdf::readFile(rc4);
    const size_t ownerAt = rc4Bytes.find("/O <");
    ASSERT_NE(ownerAt, std::string::npos);
    const std::string ownerValue = rc4Bytes.substr(ownerAt, rc4Bytes.find('>', ownerAt) + 1 - ownerAt);

    struct Case {
        const char *what;
        std::string path;
        bool refused;
    } cases[] = {
        {"RC4, 40 bits", Qpdf("rc4-40.pdf", "--allow-weak-crypto --encrypt '' owner 40"), false},
        {"RC4, 128 bits", rc4, false},
        {"AES, 128 bits", aes, false},
        {"AES, 256 bits", Qpdf("aes256.pdf", "--encrypt '' owner 256"), false},
        {"identity crypt filters",
         Write("identity.pdf", IdentityFilteredFile("/CF << /StdCF << /CFM /V2 >> >> "
                                                    "/StmF /Identity /StrF /Identity")),
         false},
        {"no crypt filters named", Write("no-filters.pdf", IdentityFilteredFile("")), false},
        {"revision 9", Write("r9.pdf", Patched(rc4, "/R 3", "/R 9")), true},
        {"revision 0", Write("r0.pdf", Patched(rc4, "/R 3", "/R 0")), true},
        {"version 7", Write("v7.pdf", Patched(rc4, "/V 2", "/V 7")), true},
        {"blank owner value",
         Write("blank-o.pdf", Patched(rc4, ownerValue, "/O <" + std::string(ownerValue.size() - 5, ' ') + ">")), true},
        {"unknown security handler", Write("handler.pdf", Patched(rc4, "/Standard", "/Unknownx")), true},
        {"crypt filter without a known method", Write("cfm.pdf", Patched(aes, "/AESV2", "/None ")), true},
        {"strings encrypted, streams not",
         Write("mixed.pdf", IdentityFilteredFile("/CF << /StdCF << /CFM /V2 >> >> /StrF /StdCF")), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        LogCapture log;
        const std::string output = dir_.file("out.pdf");
        std::filesystem::remove(output);
        if (!c.refused) {
            EXPECT_EQ(CheckDocumentAccess(c.path.c_str(), nullptr, nullptr), kResultDone);
            EXPECT_EQ(enginetest::Run(c.path, output, options), kResultDone);
            ExpectThePage(output, c.what);
            continue;
        }
        EXPECT_EQ(CheckDocumentAccess(c.path.c_str(), nullptr, nullptr), kResultCannotOpen);
        EXPECT_EQ(enginetest::Run(c.path, output, options), kResultCannotOpen);
        EXPECT_TRUE(log.Contains("Error: PDF can't be opened: " + c.path +
                                     ": it is encrypted in a way this program does not support",
                                 ALF_LEVEL_ERROR));
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// RC4 with a 128-bit key whose security dictionary does not give that length: the library takes
// the standard's 40 bits and no password can open the file. Such a file is refused as one the
// program cannot decrypt, never sent back for a password it already has; one that a password
// would open at the length the library takes still asks for it.
TEST_F(SourceEncryptionTest, AKeyLengthTheLibraryDoesNotReadIsRefusedInsteadOfAskingForAPassword)
{
    const std::string weak = "--allow-weak-crypto --encrypt ";
    const std::string open = Qpdf("open.pdf", weak + "'' owner 128 --use-aes=n");
    const std::string locked = Qpdf("locked.pdf", weak + "user owner 128 --use-aes=n");
    const std::string misspelt = Write("misspelt.pdf", Patched(open, "/Length 128", "/Lenght 128"));
    const std::string inBytes = Write("in-bytes.pdf", Patched(open, "/Length 128", "/Length 16 "));
    const std::string lockedMisspelt = Write("locked-misspelt.pdf", Patched(locked, "/Length 128", "/Lenght 128"));
    const std::string unsupported = ": it is encrypted in a way this program does not support\n";
    struct Case {
        const char *what;
        std::string path;
        const char *password; // -password, none when null
        int access;           // what CheckDocumentAccess answers with it as both passwords
        std::string says;
    } cases[] = {
        {"misspelt, no user password", misspelt, nullptr, kResultCannotOpen, misspelt + unsupported},
        {"misspelt, the empty password given", misspelt, "", kResultCannotOpen, misspelt + unsupported},
        {"given in bytes", inBytes, nullptr, kResultCannotOpen, inBytes + unsupported},
        {"misspelt, its user password given", lockedMisspelt, "user", kResultCannotOpen, lockedMisspelt + unsupported},
        {"misspelt, a user password not given", lockedMisspelt, nullptr, kResultPasswordNeeded,
         lockedMisspelt + ": it is encrypted and needs a password\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckDocumentAccess(c.path.c_str(), c.password, c.password), c.access);
        const std::string output = dir_.file("out.pdf");
        const enginetest::Outcome o =
            enginetest::RunCli((c.password ? "-password " + testpdf::shellQuote(c.password) + " " : std::string()) +
                               "-o " + testpdf::shellQuote(output) + " " + testpdf::shellQuote(c.path));
        EXPECT_EQ(o.status, kResultCannotOpen) << o.out;
        EXPECT_EQ(o.out.rfind("Error: PDF can't be opened: " + c.says, 0), 0u) << o.out;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

} // namespace
