// File names as bytes: the lossless text form, URLs, the scripting protocol and printing.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Scripting/ScriptProtocol.h"

namespace {

// Each name is decoded to a QString once, and must then give back exactly the same bytes through
// encodeName, through a QUrl object, through that URL's text form and through one request line of
// the scripting protocol.
TEST(FileNames, EveryByteSurvivesTextUrlsAndTheProtocol)
{
    const QByteArray names[] = {
        "/data/plain.pdf",
        "/data/caf\xc3\xa9 #1 100%.pdf", // UTF-8
        "/data/caf\xe9.pdf",             // Latin-1
        "/data/\xff\xfe\x80.pdf",
        "/data/\xed\xa0\x80.pdf", // a surrogate written as UTF-8 is no UTF-8
        "/data/\xc3.pdf",         // a sequence cut short
        "/data/\xf0\x9f\x93\x84 line\nbreak.pdf",
    };
    for (const QByteArray& bytes : names) {
        // The hex form labels a failure, because the raw bytes of these names may not print.
        SCOPED_TRACE(bytes.toHex().toStdString());
        const QString name = CFileNaming::decodeName(bytes);
        EXPECT_EQ(CFileNaming::encodeName(name), bytes);
        EXPECT_EQ(CFileNaming::pathForUrl(CFileNaming::urlForPath(name)), name);
        const QUrl url = CFileNaming::urlForPath(name);
        EXPECT_EQ(CFileNaming::pathForUrl(QUrl(url.toString())), name) << "the URL's text keeps it too";
        // Only bytes that survive a UTF-8 round trip unchanged count as UTF-8. For those,
        // decodeName and urlForPath must agree with plain Qt, so such names and their URLs keep
        // their usual form.
        if (QString::fromUtf8(bytes).toUtf8() == bytes) { // UTF-8 names read as before
            EXPECT_EQ(name, QString::fromUtf8(bytes));
            EXPECT_EQ(url, QUrl::fromLocalFile(name));
        }
        CScriptRequest request;
        request.command = CScriptRequest::Command::Process;
        request.files = {name};
        QString error;
        // toLine and fromLine run back to back on a Process request. A parse failure reports the
        // parser's error text.
        const std::optional<CScriptRequest> back = CScriptRequest::fromLine(request.toLine(), &error);
        ASSERT_TRUE(back) << error.toStdString();
        EXPECT_EQ(CFileNaming::encodeName(back->files.value(0)), bytes);
    }
}

// printable turns a decoded name into bytes in which control bytes, DEL, bytes that are not valid
// UTF-8 and the backslash itself are escaped. Valid printable UTF-8, such as the accented letter
// in the first case, passes unchanged. The C1 case is valid UTF-8 but is still escaped byte by
// byte.
TEST(FileNames, PrintedNamesCannotBreakLinesOrSendEscapes)
{
    const struct {
        QByteArray bytes;
        const char* printed;
    } cases[] = {
        {"/d/a b \xc3\xa9.pdf", "/d/a b \xc3\xa9.pdf"},
        {"x\nfinished: /etc/passwd", "x\\nfinished: /etc/passwd"},
        {"tab\there\r", "tab\\there\\x0d"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xe9.pdf", "caf\\xe9.pdf"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"}, // the one-byte CSI of 8-bit terminals
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        // A newline comes out as a backslash followed by n, so text after it stays on the same
        // printed line.
        EXPECT_EQ(CFileNaming::printable(CFileNaming::decodeName(c.bytes)), QByteArray(c.printed));
    }
}

// pathForProcessedFile keeps a free path as it is and numbers a taken one. The file is created
// with fopen on the raw bytes, so it exists under exactly the Latin-1 name.
TEST(FileNames, ALatin1NameIsFoundAndNumberedOnDisk)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray bytes = QFile::encodeName(dir.path()) + "/caf\xe9.pdf";
    const QString name = CFileNaming::decodeName(bytes);
    EXPECT_EQ(CFileNaming::pathForProcessedFile(name), name);
    FILE* file = std::fopen(bytes.constData(), "w");
    ASSERT_TRUE(file);
    std::fclose(file);
    // The number goes before the extension after a space, as in "caf\xe9 2.pdf", and the Latin-1
    // byte is kept.
    EXPECT_EQ(CFileNaming::encodeName(CFileNaming::pathForProcessedFile(name)),
              QFile::encodeName(dir.path()) + "/caf\xe9 2.pdf");
}

} // namespace
