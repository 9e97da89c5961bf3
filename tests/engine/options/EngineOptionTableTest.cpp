/*
 * Checks the engine's option table through the option API: fresh sets hold the table's defaults,
 * presets rewrite only their own options, values outside their choices or type are refused with
 * exact messages, a command line is parsed, secret options stay out of every text form, ranges
 * cover the numeric options, and the usage listing matches a stored file. EngineSet builds each
 * set from the table with the given flags. Values takes a text snapshot of every non-pointer
 * option, so a test can compare a set before and after a put.
 */
#include "engine/options/EngineOptionTable.h"
#include "tests/engine/options/EtsoptTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using etsopt_test::Set;
using etsopt_test::Str;
using etsopt_test::Take;

namespace {

// ETSOPT_REFUSE_UNKNOWN is passed here when presets are checked; on failure the set is still
// returned after the check is reported.
Set EngineSet(int flags = 0)
{
    Set set(etsopt_initialize(EngineOptionTable(), flags));
    EXPECT_TRUE(set);
    return set;
}

// The tag array ends with a null pointer and is released with etsopt_freestr; pointer options are
// skipped because they hold no text, as StatusCallbacks shows with a null string.
std::map<std::string, std::string> Values(ETSopt_handle set)
{
    std::map<std::string, std::string> values;
    const char **tags = etsopt_tags(set);
    for (const char **tag = tags; *tag; ++tag)
        if (etsopt_gettype(set, *tag) != etsopt_pointer)
            values[*tag] = Str(set, *tag);
    etsopt_freestr(tags);
    return values;
}

TEST(EngineOptionTable, FreshSetAnswersTheDefaults)
{
    Set set = EngineSet();
    // The number of rows in the table, so adding or removing an option must update it.
    EXPECT_EQ(set->count, 59);
    EXPECT_DOUBLE_EQ(etsopt_getfloat(set.get(), "MonoImageResolution"), 150.0);
    EXPECT_DOUBLE_EQ(etsopt_getfloat(set.get(), "GrayImageResolution"), 72.0);
    EXPECT_DOUBLE_EQ(etsopt_getfloat(set.get(), "ColorImageResolution"), 72.0);
    for (const char *tag :
         {"MonoImageDownsampleThreshold", "GrayImageDownsampleThreshold", "ColorImageDownsampleThreshold"})
        EXPECT_DOUBLE_EQ(etsopt_getfloat(set.get(), tag), 1.1) << tag;
    for (const char *tag : {"MonoImageFilter", "GrayImageFilter", "ColorImageFilter"})
        EXPECT_EQ(Str(set.get(), tag), "FlateEncode") << tag;
    for (const char *tag :
         {"MonoImageFlateLevel", "GrayImageFlateLevel", "ColorImageFlateLevel", "RecompressStreamsFlateLevel"})
        EXPECT_EQ(etsopt_getint(set.get(), tag), 9) << tag;
    for (const char *tag :
         {"GrayImageJPEGQuality", "ColorImageJPEGQuality", "GrayImageJPXQuality", "ColorImageJPXQuality"})
        EXPECT_EQ(etsopt_getint(set.get(), tag), 80) << tag;
    EXPECT_EQ(Str(set.get(), "MonoImageDownsampleType"), "Subsample");
    EXPECT_EQ(Str(set.get(), "ColorImageDownsampleType"), "Bicubic");
    EXPECT_EQ(etsopt_getbool(set.get(), "encrypt"), 0);
    EXPECT_EQ(etsopt_getint(set.get(), "keyLength"), 40);
    // Default 40 is choice 0; the refusal message below lists the choices as '40,128'.
    EXPECT_EQ(etsopt_getchoice(set.get(), "keyLength"), 0);
    for (const char *tag : {"allowPrinting", "allowEditing", "allowCopying", "allowNotes", "allowFill", "allowAccess",
                            "allowAssem", "allowHQPrint", "PreventGrowth", "RemoveMetadata"})
        EXPECT_EQ(etsopt_getbool(set.get(), tag), 1) << tag;
    for (const char *tag : {"WriteXRefStream", "RemoveBase14Fonts", "RemoveAllFonts", "ColorTransform", "v"})
        EXPECT_EQ(etsopt_getbool(set.get(), tag), 0) << tag;
    EXPECT_EQ(etsopt_gettype(set.get(), "StatusCallbacks"), etsopt_pointer);
    EXPECT_EQ(etsopt_getstr(set.get(), "StatusCallbacks"), nullptr);
    EXPECT_EQ(Str(set.get(), "o"), "out.pdf");
    EXPECT_EQ(Str(set.get(), "ownerPass"), "");
    EXPECT_EQ(etsopt_findnode(set.get(), "password")->flags & ETSOPT_HIDDEN, ETSOPT_HIDDEN);
    // The help text is compared exactly as the table holds it, so any change to its wording has to
    // be made here too.
    EXPECT_EQ(Take(etsopt_help(set.get(), "help")),
              "-help - The help option can be used to display a general help messagefor the program usage "
              "(-help usage) or can display a detailedhelp message on a specific option (-help <option>)");
}

TEST(EngineOptionTable, PresetsSetTheirOptionsAndKeepTheRest)
{
    Set set = EngineSet();
    const auto before = Values(set.get());
    ASSERT_EQ(etsopt_put(set.get(), "screen", "true"), 0) << set->error;
    const std::map<std::string, std::string> screen = {
        {"DownsampleColorImages", "true"},  {"ColorImageResolution", "72"},
        {"EncodeColorImages", "true"},      {"ColorImageFilter", "DCTEncode"},
        {"ColorImageJPEGQuality", "60"},    {"DownsampleGrayImages", "true"},
        {"GrayImageResolution", "72"},      {"EncodeGrayImages", "true"},
        {"GrayImageFilter", "DCTEncode"},   {"GrayImageJPEGQuality", "60"},
        {"DownsampleMonoImages", "true"},   {"MonoImageResolution", "200"},
        {"EncodeMonoImages", "true"},       {"MonoImageFilter", "CCITTFaxEncode"},
        {"RemoveDuplicateObjects", "true"}, {"RecompressStreams", "true"},
        {"RemoveMetadata", "true"},         {"RemovePieceInfo", "true"},
        {"RemoveStructuredPDF", "true"},    {"RemoveThumbnails", "true"},
    };
    // A duplicate key in the list above would be silently dropped by the map, which this count of
    // 20 catches.
    EXPECT_EQ(screen.size(), 20u);
    const auto after = Values(set.get());
    // Each option takes its preset value, screen itself reads true, and every other option keeps
    // its value from before.
    for (auto &[tag, value] : after) {
        SCOPED_TRACE(tag);
        if (screen.count(tag)) {
            EXPECT_EQ(value, screen.at(tag));
        } else if (tag == "screen") {
            EXPECT_EQ(value, "true");
        } else {
            EXPECT_EQ(value, before.at(tag));
        }
    }
    // Options the preset does not name keep their table defaults.
    EXPECT_EQ(Str(set.get(), "ColorImageDownsampleType"), "Bicubic");
    EXPECT_EQ(etsopt_getint(set.get(), "ColorImageJPXQuality"), 80);

    // "noimage" after "screen" switches the image classes off and leaves the clean-up on.
    ASSERT_EQ(etsopt_put(set.get(), "noimage", "1"), 0);
    // noimage switches off the six image toggles but leaves the filter and the clean-up options
    // that screen set.
    for (const char *tag : {"DownsampleColorImages", "EncodeColorImages", "DownsampleGrayImages", "EncodeGrayImages",
                            "DownsampleMonoImages", "EncodeMonoImages"})
        EXPECT_EQ(etsopt_getbool(set.get(), tag), 0) << tag;
    for (const char *tag : {"RemoveDuplicateObjects", "RecompressStreams", "RemoveMetadata", "RemovePieceInfo",
                            "RemoveStructuredPDF", "RemoveThumbnails"})
        EXPECT_EQ(etsopt_getbool(set.get(), tag), 1) << tag;
    EXPECT_EQ(Str(set.get(), "ColorImageFilter"), "DCTEncode");

    // Every expansion names only options of the table: it applies to a set that refuses others.
    for (const char *preset : {"screen", "minsize", "noimage", "h"}) {
        Set closed = EngineSet(ETSOPT_REFUSE_UNKNOWN);
        EXPECT_EQ(etsopt_put(closed.get(), preset, "true"), 0) << preset << ": " << closed->error;
    }
    Set help = EngineSet();
    ASSERT_EQ(etsopt_put(help.get(), "h", "true"), 0);
    // The h preset expands to help = usage.
    EXPECT_EQ(Str(help.get(), "help"), "usage");
}

TEST(EngineOptionTable, ValuesOutsideTheChoicesAreRefused)
{
    struct Case {
        const char *tag;
        const char *value;
        int result;
        const char *message;
    };
    // 3 is the result for a refused value. The misspelt tag is accepted with 0 because a set built
    // without flags keeps unknown tags as text.
    const Case cases[] = {
        {"MonoImageFilter", "DCTEncode", 3,
         "The value 'DCTEncode' for tag 'MonoImageFilter' is not valid.\nThe set of valid values is "
         "'CCITTFaxEncode,CCITTFax3Encode,FlateEncode,LZWEncode,RunLengthEncode'."},
        {"MonoImageDownsampleType", "Bicubic", 3,
         "The value 'Bicubic' for tag 'MonoImageDownsampleType' is not valid.\nThe set of valid values is "
         "'Average,Subsample'."},
        {"keyLength", "56", 3,
         "The value '56' for tag 'keyLength' is not valid.\nThe set of valid values is '40,128'."},
        {"keyLength", "128", 0, nullptr},
        {"ColorImageResolution", "96dpi", 3, "tag 'ColorImageResolution' is a double; '96dpi' is not a valid value"},
        {"GrayImageFilter", "JPXEncode", 0, nullptr},
        {"ColorImageResolutoin", "96", 0, nullptr}, // misspelt: kept as a text option, ignored by the engine
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " = " + c.value);
        Set set = EngineSet();
        EXPECT_EQ(etsopt_put(set.get(), c.tag, c.value), c.result);
        if (c.message) {
            EXPECT_STREQ(set->error, c.message);
        } else {
            EXPECT_EQ(Str(set.get(), c.tag), c.value);
        }
    }
}

TEST(EngineOptionTable, ArgumentVectorOfTheCommandLine)
{
    Set set = EngineSet();
    char a0[] = "vantrim-engine", a1[] = "in.pdf", a2[] = "-v", a3[] = "-screen", a4[] = "other.pdf";
    char *argv[] = {a0, a1, a2, a3, a4, nullptr};
    // Five arguments minus the two options leaves 3. The options are removed and the remaining
    // arguments are moved to the front in order; other.pdf is not taken as a value for -screen.
    EXPECT_EQ(etsopt_rdargv(set.get(), 5, argv, 0), 3);
    EXPECT_STREQ(argv[0], "vantrim-engine");
    EXPECT_STREQ(argv[1], "in.pdf");
    EXPECT_STREQ(argv[2], "other.pdf");
    EXPECT_EQ(Str(set.get(), "v"), "true");
    EXPECT_EQ(Str(set.get(), "screen"), "true");
    // Set by the screen preset's expansion during parsing.
    EXPECT_EQ(Str(set.get(), "MonoImageFilter"), "CCITTFaxEncode");
}

TEST(EngineOptionTable, PasswordsNeverAppearInTextForms)
{
    Set set = EngineSet();
    for (const char *tag : {"password", "ownerPass", "openPass"})
        ASSERT_EQ(etsopt_put(set.get(), tag, "s3cr3t pw"), 0);
    ASSERT_EQ(etsopt_put(set.get(), "encrypt", "true"), 0);
    EXPECT_EQ(Str(set.get(), "ownerPass"), "s3cr3t pw"); // the engine still reads them

    std::vector<std::string> texts;
    // Collects the command form, the argument vector, and both writer outputs, then searches all
    // of them for the password.
    texts.push_back(Take(etsopt_mkcmd(set.get(), 0)));
    char **vector = nullptr;
    int count = etsopt_mkargv(set.get(), &vector);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i)
        texts.emplace_back(vector[i]);
    etsopt_freeargv(vector);
    for (auto writer : {etsopt_print, etsopt_dumpfp}) {
        char *buffer = nullptr;
        size_t size = 0;
        FILE *memory = open_memstream(&buffer, &size);
        EXPECT_EQ(writer(set.get(), memory, 0), 0);
        // Closing the stream makes buffer and size valid before they are read.
        std::fclose(memory);
        texts.emplace_back(buffer, size);
        std::free(buffer);
    }
    for (const std::string &text : texts)
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // Options that are not secret are still written, which shows the command text itself was
    // produced.
    EXPECT_NE(texts[0].find("-encrypt true"), std::string::npos);
    // The last text is the dumpfp output, where the secret row is written with an empty value.
    EXPECT_NE(texts.back().find("{ \"ownerPass\", \"\", NULL, ETSOPT_SECRET, etsopt_string, 3,"), std::string::npos);

    // The usage listing still names the password options, without values.
    std::string usage = Take(etsopt_usage(set.get(), 0));
    // ownerPass is listed with its type and help but no value; password, which is flagged hidden,
    // is left out entirely.
    EXPECT_NE(usage.find("-ownerPass <string>\nSet the document's owner password\n"), std::string::npos);
    EXPECT_EQ(usage.find("-password"), std::string::npos);
}

// A range whose tag names no numeric option of the table would leave the engine's check of that
// option out; every default must lie in its range.
TEST(EngineOptionTable, RangesNameNumericOptionsWhoseDefaultsTheyHold)
{
    const char *ranged[] = {"MonoImageDownsampleThreshold", "ColorImageResolution", "GrayImageFlateLevel",
                            "ColorImageJPEGQuality",        "GrayImageJPXQuality",  "RecompressStreamsFlateLevel"};
    for (const char *tag : ranged)
        EXPECT_NE(EngineOptionRangeOf(tag), nullptr) << tag;
    int numeric = 0;
    // The table ends with a row whose tag is null; each option that has a range must be an int or
    // float whose default, parsed by strtod, lies inside that range.
    for (const ETSopt_entry *row = EngineOptionTable(); row->tag; ++row) {
        const EngineOptionRange *range = EngineOptionRangeOf(row->tag);
        if (!range)
            continue;
        ++numeric;
        EXPECT_TRUE(row->type == etsopt_int || row->type == etsopt_float) << row->tag;
        EXPECT_TRUE(EngineOptionRangeContains(*range, std::strtod(row->value, nullptr))) << row->tag;
    }
    // The number of table options that have a range.
    EXPECT_EQ(numeric, 14);
    EXPECT_EQ(EngineOptionRangeOf("ColorImageFilter"), nullptr);

    // Both ends are included, and NaN is refused.
    const EngineOptionRange quality = *EngineOptionRangeOf("ColorImageJPEGQuality");
    EXPECT_EQ(EngineOptionRangeText(quality), "from 5 to 100");
    for (double value : {5.0, 100.0})
        EXPECT_TRUE(EngineOptionRangeContains(quality, value)) << value;
    for (double value : {4.0, 101.0, std::nan("")})
        EXPECT_FALSE(EngineOptionRangeContains(quality, value)) << value;
    // The lower bound is excluded, and infinity is refused as well.
    const EngineOptionRange threshold = *EngineOptionRangeOf("GrayImageDownsampleThreshold");
    EXPECT_EQ(EngineOptionRangeText(threshold), "a number above 0");
    EXPECT_FALSE(EngineOptionRangeContains(threshold, 0));
    EXPECT_FALSE(EngineOptionRangeContains(threshold, INFINITY));
    EXPECT_EQ(EngineOptionRangeText(*EngineOptionRangeOf("MonoImageResolution")), "a number of at least 5");
}

TEST(EngineOptionTable, GoldenUsageListing)
{
    // Falls back to the current directory; binary mode makes the comparison byte for byte, line
    // endings included.
    const char *root = std::getenv("VANTRIM_SOURCE_DIR");
    std::string path = std::string(root ? root : ".") + "/tests/engine/options/engine_usage.txt";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::stringstream golden;
    golden << file.rdbuf();
    Set set = EngineSet();
    EXPECT_EQ(Take(etsopt_usage(set.get(), 0)), golden.str());
}

} // namespace
