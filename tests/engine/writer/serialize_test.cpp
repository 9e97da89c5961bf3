// Serializing single values with the file-only writer: the text forms of strings, names, numbers,
// arrays and dictionaries, references to removed and merged objects, and nesting limits.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/goo/GooString.h>

#include "engine/pdflib/ObjectEdit.h"
#include "engine/writer/PdfWriter.h"

namespace {

// Serializes through a file-only writer and answers the bytes written.
class Serializer {
public:
    Serializer() : file_(std::tmpfile()), writer_(file_) {}
    ~Serializer() { std::fclose(file_); }

    PdfWriter &writer() { return writer_; }

    std::string Write(const Object &obj)
    {
        std::rewind(file_);
        if (ftruncate(fileno(file_), 0) != 0) {
            return "<truncate failed>";
        }
        writer_.WriteObject(&obj, 1, 0);
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        int c;
        while ((c = std::fgetc(file_)) != EOF) {
            out += static_cast<char>(c);
        }
        return out;
    }

private:
    FILE *file_;
    PdfWriter writer_;
};

Object Str(const std::string &bytes) { return Object(new GooString(bytes)); }

struct TextCase {
    std::string input;
    const char *expected;
};

TEST(Serialize, StringForms)
{
    const TextCase cases[] = {
        {"a(b)c\\", "(a\\(b\\)c\\\\)"},                         // delimiters and backslash escaped
        {std::string(5, '\t'), "<0909090909>"},                 // five control bytes: hexadecimal
        {std::string("\0\0\0", 3), "<000000>"},                 // zero bytes: hexadecimal
        {std::string("a zero\0byte", 11), "(a zero\\000byte)"}, // one zero byte in text: literal is shorter
        {"\x01\x02\x03\x04x", "(\\001\\002\\003\\004x)"},       // four control bytes stay literal, octal
        {"", "()"},
        {"caf\xe9", "(caf\\351)"},
        {"plain text 123", "(plain text 123)"},
        // Long text with a few line breaks: the literal form is shorter than hexadecimal.
        {"line one\nline two\nline three\nline four\nline five\nline six",
         "(line one\\012line two\\012line three\\012line four\\012line five\\012line six)"},
    };
    Serializer s;
    for (const TextCase &c : cases) {
        EXPECT_EQ(s.Write(Str(c.input)), c.expected) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Serialize, NameForms)
{
    const TextCase cases[] = {
        {"Type", "/Type"},         {"A B", "/A#20B"},       {"a#b", "/a#23b"}, {"x/y(z)", "/x#2Fy#28z#29"},
        {"\xe9t\xe9", "/#E9t#E9"}, {"+,-._09", "/+,-._09"}, {"", "/"},
    };
    Serializer s;
    for (const TextCase &c : cases) {
        EXPECT_EQ(s.Write(Object(objName, c.input.c_str())), c.expected) << c.input;
    }
}

TEST(Serialize, RealForms)
{
    const struct {
        double value;
        const char *expected;
    } cases[] = {
        {2.5, "2.5"},       {3.0, "3"},       {72.0, "72"},         {-0.5, "-0.5"},
        {0.000001, "0"},    {-0.000001, "0"}, {0.00001, "0.00001"}, {1234567.123456, "1234567.12346"},
        {-12.25, "-12.25"}, {100.0, "100"},
    };
    Serializer s;
    for (const auto &c : cases) {
        EXPECT_EQ(s.Write(Object(c.value)), c.expected) << c.value;
    }
}

TEST(Serialize, OtherScalarsIncludingPopplerOnlyTypes)
{
    Serializer s;
    EXPECT_EQ(s.Write(Object(true)), "true");
    EXPECT_EQ(s.Write(Object(false)), "false");
    EXPECT_EQ(s.Write(Object(-17)), "-17");
    EXPECT_EQ(s.Write(Object(objNull)), "null");
    EXPECT_EQ(s.Write(Object(5000000000LL)), "5000000000");
    EXPECT_EQ(s.Write(Object(objHexString, new GooString(std::string("\x01\xab\0", 3)))), "<01AB00>");
    EXPECT_EQ(s.Write(Object(Ref{12, 3})), "12 3 R");
}

TEST(Serialize, StrayOperatorsAndErrorsInValuesAreWrittenAsNull)
{
    // A damaged trailer such as "<< /SiF ze 7 /Root 1 0 R >>" leaves the operator "ze" as the
    // value of /SiF; without a value of its own the key would swallow the next name.
    Serializer s;
    EXPECT_EQ(s.Write(Object(objCmd, "BT")), "null");
    EXPECT_EQ(s.Write(Object(objError)), "null");

    Object dict = MakeDetachedDict();
    dict.dictAdd("SiF", Object(objCmd, "ze"));
    dict.dictAdd("Root", Object(Ref{1, 0}));
    EXPECT_EQ(s.Write(dict), "<</SiF null/Root 1 0 R>>");

    Object array = MakeDetachedArray();
    array.arrayAdd(Object(1));
    array.arrayAdd(Object(objError));
    array.arrayAdd(Object(2));
    EXPECT_EQ(s.Write(array), "[1 null 2]");
}

TEST(Serialize, ArraysAndDictionariesSpaceOnlyWhereNeeded)
{
    Object inner = MakeDetachedArray();
    inner.arrayAdd(Object(2));
    Object array = MakeDetachedArray();
    array.arrayAdd(Object(1));
    array.arrayAdd(Object(objName, "N"));
    array.arrayAdd(std::move(inner));
    array.arrayAdd(MakeDetachedDict());
    array.arrayAdd(Str("s"));
    array.arrayAdd(Object(Ref{3, 0}));
    array.arrayAdd(Object(0.5));

    Serializer s;
    EXPECT_EQ(s.Write(array), "[1/N[2]<<>> (s) 3 0 R 0.5]");

    Object dict = MakeDetachedDict();
    dict.dictAdd("A", Object(1));
    dict.dictAdd("B", Object(objName, "N"));
    dict.dictAdd("C", std::move(array));
    dict.dictAdd("D", Str("x"));
    EXPECT_EQ(s.Write(dict), "<</A 1/B/N/C[1/N[2]<<>> (s) 3 0 R 0.5]/D (x)>>");
}

TEST(Serialize, ReferencesToRemovedAndMergedObjects)
{
    Serializer s;
    s.writer().Entry(7).status = kStatusRemoved;
    ObjectEntry &dup = s.writer().Entry(8);
    dup.status = kStatusDuplicate;
    dup.originalNum = 4;
    dup.originalGen = 1;

    Object dict = MakeDetachedDict();
    dict.dictAdd("Gone", Object(Ref{7, 0}));
    dict.dictAdd("Same", Object(Ref{8, 0}));
    Object list = MakeDetachedArray();
    list.arrayAdd(Object(Ref{7, 0}));
    list.arrayAdd(Object(Ref{8, 0}));
    dict.dictAdd("List", std::move(list));

    // A dictionary entry naming a removed object disappears; inside an array the reference stays
    // (poppler reads it as null), and a merged object is named by the object it was merged into.
    EXPECT_EQ(s.Write(dict), "<</Same 4 1 R/List[7 0 R 4 1 R]>>");
}

TEST(Serialize, DeepNestingIsCutOffInsteadOfOverflowingTheStack)
{
    Object value(1);
    for (int i = 0; i < 5000; ++i) {
        Object outer = MakeDetachedArray();
        outer.arrayAdd(std::move(value));
        value = std::move(outer);
    }
    Serializer s;
    const std::string out = s.Write(value);
    EXPECT_NE(out.find("null"), std::string::npos);
    EXPECT_EQ(out.find('1'), std::string::npos);
    EXPECT_LT(out.size(), 2000u);
}

} // namespace
