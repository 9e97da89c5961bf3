/*
 * Tests how a settings document becomes engine options. The central suite maps the template's
 * advanced block before and after a few dotted key-path changes, builds an option set that refuses
 * unknown tags, and reads every option of the engine's table back as text. It then checks that the
 * tags whose text changed are exactly the expected ones. Other suites cover the inputs the mapping
 * raises on, the range problems engineProblem reports, the per-key type rules of checkSettings,
 * how makeOptionSet refuses values and handles the locale, and how basicAsAdvanced turns a usage
 * and viewer choice into advanced values.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QUrl>

#include <charconv>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include "Application/Source/EngineOptions.h"
#include "Application/Source/Foundation/Error.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/SettingsMapping.h"
#include "engine/options/EngineOptionTable.h"
#include "tests/Application/ResourcePlan.h"

namespace {

// Sets the value whatever it held (the tree leaves a value that compares equal, such as 1 for
// true, as it was).
void setValueForKeyPath(QVariantMap& map, const QString& keyPath, const QVariant& value)
{
    // Only the first dot splits the path. For "color.imageResolution" the head is "color" and the
    // recursion sets "imageResolution" inside it; a path with no dot sets the key directly.
    const qsizetype dot = keyPath.indexOf('.');
    if (dot < 0) {
        map.insert(keyPath, value);
        return;
    }
    // toMap gives a copy, and a missing or non-map value gives an empty map, so intermediate
    // levels are created as needed. A non-map value already there is replaced by a dictionary.
    QVariantMap child = map.value(keyPath.left(dot)).toMap();
    setValueForKeyPath(child, keyPath.mid(dot + 1), value);
    // Reinserting the copy is what stores the change; without it the recursive edit would be lost.
    map.insert(keyPath.left(dot), child);
}

QVariant valueForKeyPath(const QVariantMap& map, const QString& keyPath)
{
    return CKeyValueTree::valueAtPath(map, keyPath);
}

// Each call returns a fresh copy, so tests can edit the result without touching later cases.
QVariantMap templateAdvanced() { return ResourcePlan::templateSettings().value("advanced").toMap(); }

// Setting mode to "advanced" makes the mapping read this block rather than the basic form.
QVariantMap advancedSettings(const QVariantMap& advanced) { return {{"mode", "advanced"}, {"advanced", advanced}}; }

// Every option of the table read back through the getter of its type, as text, from a set made
// with ETSOPT_REFUSE_UNKNOWN.
std::map<std::string, std::string> optionTexts(const QVariantMap& options)
{
    // ETSOPT_REFUSE_UNKNOWN makes a tag outside the table throw, so a misspelt tag from the
    // mapping fails the test instead of passing silently.
    COptionSet set = makeOptionSet(options, ETSOPT_REFUSE_UNKNOWN);
    std::map<std::string, std::string> texts;
    // The table ends at a row whose tag is null.
    for (const ETSopt_entry* row = EngineOptionTable(); row->tag; ++row) {
        switch (row->type) {
        case etsopt_boolean:
            texts[row->tag] = etsopt_getbool(set.get(), row->tag) ? "true" : "false";
            break;
        case etsopt_int:
            texts[row->tag] = std::to_string(etsopt_getint(set.get(), row->tag));
            break;
        // Floats are given their own branch so their text does not depend on the C locale or on a
        // fixed precision.
        case etsopt_float: {
            char buffer[32];
            const double value = etsopt_getfloat(set.get(), row->tag);
            // to_chars writes the shortest text that reads back to the same double, so 72.0
            // becomes "72" and 72.5 becomes "72.5". Thirty-two characters hold any such text.
            texts[row->tag] = std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
            break;
        }
        // Pointer and alias rows get no text, so they can never appear as changed.
        case etsopt_pointer:
        case etsopt_alias:
            break;
        default:
            // Every other type is read with the string getter.
            texts[row->tag] = etsopt_getstr(set.get(), row->tag);
        }
    }
    return texts;
}

// Reports the after-text of each tag whose text differs.
std::map<std::string, std::string> changedOptions(const std::map<std::string, std::string>& before,
                                                  const std::map<std::string, std::string>& after)
{
    // Both maps come from the same table walk, so they hold the same tags. Because at() throws on
    // a missing tag, a mismatch would surface as an exception rather than a silent pass.
    std::map<std::string, std::string> changed;
    for (const auto& [tag, text] : after) {
        if (before.at(tag) != text)
            changed[tag] = text;
    }
    return changed;
}

struct KeyCase {
    const char* name;
    std::vector<std::pair<QString, QVariant>> changes; // key paths in the advanced block
    std::map<std::string, std::string> expected;       // tag -> text; "*" for a random password
};

// The protection keys are placed first, so a change in the given list to the same key path is
// applied later and wins.
std::vector<std::pair<QString, QVariant>> withProtection(std::vector<std::pair<QString, QVariant>> changes)
{
    changes.insert(changes.begin(), {{"security.protected", true}, {"security.password", "owner"}});
    return changes;
}

// These are the tags that protection with the template's remaining security values changes. The
// key length reads 128 because the table's default is 40.
const std::map<std::string, std::string> kEncrypted128{
    {"encrypt", "true"}, {"keyLength", "128"}, {"ownerPass", "owner"}};

// Entries of b override those of a, as in the noChanges and openPassword cases.
std::map<std::string, std::string> plus(std::map<std::string, std::string> a,
                                        const std::map<std::string, std::string>& b)
{
    for (const auto& [k, v] : b)
        a[k] = v;
    return a;
}

// Lets gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class EachSettingsKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EachSettingsKey, ChangesExactlyItsOptions)
{
    const KeyCase& c = GetParam();
    // The defaults sit under the mapped options, and insert lets the mapping's values override
    // them, mirroring how the tool runs.
    const QVariantMap defaults = ResourcePlan::pdfToolDefaults();
    auto withDefaults = [&](const QVariantMap& options) {
        QVariantMap all = defaults;
        all.insert(options);
        return all;
    };
    // The baseline is the unchanged template, so only the options that a case's own changes move
    // end up in the difference.
    const auto before =
        optionTexts(withDefaults(SettingsMapping::etsOptions(advancedSettings(templateAdvanced()), {})));
    QVariantMap advanced = templateAdvanced();
    for (const auto& [keyPath, value] : c.changes)
        setValueForKeyPath(advanced, keyPath, value);
    const auto after = optionTexts(withDefaults(SettingsMapping::etsOptions(advancedSettings(advanced), {})));
    auto changed = changedOptions(before, after);
    // A random owner password differs on every run, so its text is only checked for length. For
    // example, emptyOwnerPasswordIsRandom needs a 32-character ownerPass, and that text is then
    // replaced by "*" so the map comparison can succeed.
    for (auto& [tag, text] : changed) {
        if (c.expected.count(tag) && c.expected.at(tag) == "*") {
            EXPECT_EQ(text.size(), 32u) << tag;
            text = "*";
        }
    }
    EXPECT_EQ(changed, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EachSettingsKey,
    ::testing::Values(
        KeyCase{"colorFlate",
                {{"color.imageCompression", 0}},
                {{"ColorImageFilter", "FlateEncode"},
                 {"GrayImageFilter", "FlateEncode"},
                 {"ColorImageJPEGQuality", "80"},
                 {"GrayImageJPEGQuality", "80"}}},
        KeyCase{"colorJPEG2000",
                {{"color.imageCompression", 2}, {"color.imageJPEGQuality", 40}},
                {{"ColorImageFilter", "JPXEncode"},
                 {"GrayImageFilter", "JPXEncode"},
                 {"ColorImageJPEGQuality", "80"},
                 {"GrayImageJPEGQuality", "80"},
                 {"ColorImageJPXQuality", "40"},
                 {"GrayImageJPXQuality", "40"}}},
        KeyCase{"quality",
                {{"color.imageJPEGQuality", 40}},
                {{"ColorImageJPEGQuality", "40"}, {"GrayImageJPEGQuality", "40"}}},
        KeyCase{"fractionalQualityRounds",
                {{"color.imageJPEGQuality", 75.5}},
                {{"ColorImageJPEGQuality", "76"}, {"GrayImageJPEGQuality", "76"}}},
        KeyCase{"colorResolution",
                {{"color.imageResolution", 150}},
                {{"ColorImageResolution", "150"}, {"GrayImageResolution", "150"}}},
        KeyCase{"fractionalResolution",
                {{"color.imageResolution", 72.5}},
                {{"ColorImageResolution", "72.5"}, {"GrayImageResolution", "72.5"}}},
        KeyCase{"noColorDownsampling",
                {{"color.imageResolution", 0}},
                {{"DownsampleColorImages", "false"},
                 {"DownsampleGrayImages", "false"},
                 {"ColorImageResolution", "72"},
                 {"GrayImageResolution", "72"}}},
        KeyCase{"monoFlate", {{"monochrome.imageCompression", 0}}, {{"MonoImageFilter", "FlateEncode"}}},
        KeyCase{"monoResolution", {{"monochrome.imageResolution", 300}}, {{"MonoImageResolution", "300"}}},
        KeyCase{"noMonoDownsampling",
                {{"monochrome.imageResolution", 0}},
                {{"DownsampleMonoImages", "false"}, {"MonoImageResolution", "72"}}},
        KeyCase{"pieceInfo", {{"misc.removePrivateApplicationData", false}}, {{"RemovePieceInfo", "false"}}},
        KeyCase{"metadata", {{"misc.removeMetadata", false}}, {{"RemoveMetadata", "false"}}},
        KeyCase{"tagging", {{"misc.removeTagging", false}}, {{"RemoveStructuredPDF", "false"}}},
        KeyCase{"base14", {{"misc.removeBase14Fonts", false}}, {{"RemoveBase14Fonts", "false"}}},
        KeyCase{"xrefStream", {{"misc.writeXRefStream", false}}, {{"WriteXRefStream", "false"}}},
        KeyCase{"protected", withProtection({}), kEncrypted128},
        KeyCase{"forty",
                withProtection({{"security.compatibility", 0}}),
                {{"encrypt", "true"}, {"ownerPass", "owner"}}}, // 40 is the table's default
        KeyCase{
            "openPassword",
            withProtection({{"security.requireDocumentOpenPassword", true}, {"security.documentOpenPassword", "open"}}),
            plus(kEncrypted128, {{"openPass", "open"}})},
        KeyCase{"openPasswordNotRequired", withProtection({{"security.documentOpenPassword", "open"}}), kEncrypted128},
        KeyCase{"noChanges", withProtection({{"security.doNotAllowChanges", true}}),
                plus(kEncrypted128, {{"allowEditing", "false"}})},
        KeyCase{"noExtraction", withProtection({{"security.doNotAllowExtraction", true}}),
                plus(kEncrypted128, {{"allowCopying", "false"}, {"allowAccess", "false"}})},
        KeyCase{"noPrinting", withProtection({{"security.doNotAllowPrinting", true}}),
                plus(kEncrypted128, {{"allowPrinting", "false"}})},
        KeyCase{"emptyOwnerPasswordIsRandom",
                {{"security.protected", true}, {"security.doNotAllowPrinting", true}},
                {{"encrypt", "true"}, {"keyLength", "128"}, {"ownerPass", "*"}, {"allowPrinting", "false"}}},
        KeyCase{"ownerEqualToOpenIsRandom",
                {{"security.protected", true},
                 {"security.password", "same"},
                 {"security.requireDocumentOpenPassword", true},
                 {"security.documentOpenPassword", "same"},
                 {"security.doNotAllowChanges", true}},
                {{"encrypt", "true"},
                 {"keyLength", "128"},
                 {"ownerPass", "*"},
                 {"openPass", "same"},
                 {"allowEditing", "false"}}},
        KeyCase{"emptyOwnerWithAllRightsStays",
                {{"security.protected", true}},
                {{"encrypt", "true"}, {"keyLength", "128"}}},
        KeyCase{"securityWithoutProtection",
                {{"security.password", "x"},
                 {"security.doNotAllowPrinting", true},
                 {"security.requireDocumentOpenPassword", true}},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    QVariantMap advancedChanges;
    // The reason is searched, not matched whole, so only anchored patterns such as "^…$" pin the
    // exact text, including the final period.
    const char* message; // a regular expression
};

class MappingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MappingErrors, Raise)
{
    const ErrorCase& c = GetParam();
    QVariantMap advanced = templateAdvanced();
    for (auto it = c.advancedChanges.cbegin(); it != c.advancedChanges.cend(); ++it)
        setValueForKeyPath(advanced, it.key(), it.value());
    try {
        // The default flag is used here, so only the mapping and the option values can raise, not
        // an unknown tag.
        makeOptionSet(SettingsMapping::etsOptions(advancedSettings(advanced), {}));
        // FAIL returns from the test body, so reaching it means the mapping accepted the input. An
        // exception of a type other than CException is not caught and fails the test as an
        // uncaught exception.
        FAIL() << "no exception";
    } catch (const CException& e) {
        EXPECT_TRUE(e.reason().contains(QRegularExpression(c.message))) << e.what();
    }
}

// Values of the wrong type are refused rather than converted: "1" as text for a compression, true
// as a resolution, and 1 as a switch. 1e300 does not fit the integer quality, and a required but
// empty open password is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MappingErrors,
    ::testing::Values(ErrorCase{"colorCompression", {{"color.imageCompression", 3}}, "^Unknown compression type\\.$"},
                      ErrorCase{"monoCompression", {{"monochrome.imageCompression", 2}}, "^Unknown compression type$"},
                      ErrorCase{"compressionAsText", {{"color.imageCompression", "1"}}, "color.imageCompression"},
                      ErrorCase{"qualityAsText", {{"color.imageJPEGQuality", "high"}}, "ColorImageJPEGQuality"},
                      ErrorCase{"resolutionAsBool", {{"color.imageResolution", true}}, "ColorImageResolution"},
                      ErrorCase{"switchAsNumber", {{"misc.removeMetadata", 1}}, "RemoveMetadata"},
                      ErrorCase{"qualityOutOfRange", {{"color.imageJPEGQuality", 1e300}}, "ColorImageJPEGQuality"},
                      ErrorCase{"emptyRequiredOpenPassword",
                                {{"security.protected", true}, {"security.requireDocumentOpenPassword", true}},
                                "password to open"},
                      ErrorCase{
                          "passwordAsNumber", {{"security.protected", true}, {"security.password", 5}}, "ownerPass"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a settings window refuses at Save: a value outside the engine's range (in the user's words,
// with the range of the engine's option table), or what the mapping raises; values that do not
// run (the quality of Flate images) are no problem.
struct ProblemCase {
    const char* name;
    QVariantMap advancedChanges;
    const char* problem; // a pattern; empty: none
};

class EngineProblems : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(EngineProblems, NameTheValueAndTheRange)
{
    const ProblemCase& c = GetParam();
    QVariantMap advanced = templateAdvanced();
    for (auto it = c.advancedChanges.cbegin(); it != c.advancedChanges.cend(); ++it)
        setValueForKeyPath(advanced, it.key(), it.value());
    // The pattern must name the value and the range of the engine's option table.
    const QString problem = SettingsMapping::engineProblem(advancedSettings(advanced), {});
    if (!*c.problem)
        EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    else
        EXPECT_TRUE(problem.contains(QRegularExpression(c.problem))) << problem.toStdString();
}

// Quality bounds are inclusive, so 5 and 100 pass while 3 and 101 do not. JPEG 2000 uses the same
// JPEG quality key and range. Flate ignores the quality, so 3 passes with it. A resolution of 0
// means Keep and passes, but 4 and -1 are reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineProblems,
    ::testing::Values(
        ProblemCase{
            "qualityBelow", {{"color.imageJPEGQuality", 3}}, "^The quality .* is 3; it must be from 5 to 100\\.$"},
        ProblemCase{"qualityAbove", {{"color.imageJPEGQuality", 101}}, "is 101; it must be from 5 to 100"},
        ProblemCase{"qualityLowest", {{"color.imageJPEGQuality", 5}}, ""},
        ProblemCase{"qualityHighest", {{"color.imageJPEGQuality", 100}}, ""},
        ProblemCase{"jpeg2000Quality", {{"color.imageCompression", 2}, {"color.imageJPEGQuality", 4}}, "from 5 to 100"},
        ProblemCase{"flateHasNoQuality", {{"color.imageCompression", 0}, {"color.imageJPEGQuality", 3}}, ""},
        ProblemCase{"resolutionKeep", {{"color.imageResolution", 0}}, ""},
        ProblemCase{"resolutionBelow",
                    {{"color.imageResolution", 4}},
                    "colour and gray images is 4; it must be a number of at least 5, or Keep"},
        ProblemCase{"monoResolutionNegative", {{"monochrome.imageResolution", -1}}, "black-and-white images is -1"},
        ProblemCase{"unknownCompression", {{"color.imageCompression", 3}}, "^Unknown compression type\\.$"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineProblems, TheBasicFormRunsWhatItsLevelSetsAndTheRangesAreTheEngines)
{
    // A basic document runs its level's values, whatever its advanced block holds.
    QVariantMap basic = ResourcePlan::templateSettings();
    setValueForKeyPath(basic, "advanced.color.imageJPEGQuality", 3);
    EXPECT_TRUE(SettingsMapping::engineProblem(basic, templateAdvanced()).isEmpty());
    setValueForKeyPath(basic, "mode", "advanced");
    EXPECT_FALSE(SettingsMapping::engineProblem(basic, templateAdvanced()).isEmpty());

    const auto quality = SettingsMapping::engineRange("color.imageJPEGQuality");
    ASSERT_TRUE(quality);
    // zeroKeeps is false for quality, because 0 is out of range there. For resolutions it is true,
    // since 0 means keep the image as it is.
    EXPECT_EQ(std::tie(quality->minimum, quality->maximum, quality->zeroKeeps), std::make_tuple(5, 100, false));
    const auto resolution = SettingsMapping::engineRange("monochrome.imageResolution");
    ASSERT_TRUE(resolution);
    EXPECT_EQ(std::tie(resolution->minimum, resolution->maximum, resolution->zeroKeeps),
              std::make_tuple(5, INT32_MAX, true));
    EXPECT_FALSE(SettingsMapping::engineRange("color.imageCompression"));
}

TEST(CheckSettings, EveryKeyTakesOnlyItsType)
{
    QString reason;
    EXPECT_TRUE(SettingsMapping::checkSettings(ResourcePlan::templateSettings(), &reason)) << reason.toStdString();
    // Every shipped settings document must pass as well as the template.
    for (const QVariantMap& shipped : ResourcePlan::defaultSettings())
        EXPECT_TRUE(SettingsMapping::checkSettings(shipped, &reason)) << reason.toStdString();
    // Integers refuse text, fractions and booleans. URLs must be QUrl values holding an absolute
    // local path, and an empty QUrl is allowed. A suffix may not contain "/". A key the checker
    // does not know, such as someday.newKey, is accepted.
    const struct {
        const char* keyPath;
        QVariant value;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {"common.output.savingMethod", 3, nullptr},
        {"common.output.savingMethod", "3", "\"common.output.savingMethod\" must hold an integer"},
        {"common.output.savingMethod", 2.9, "must hold an integer"},
        {"common.output.savingMethod", true, "must hold an integer"},
        {"common.output.addSuffix", 1, "\"common.output.addSuffix\" must hold a boolean"},
        {"common.output.suffix", 5, "must hold a text"},
        {"common.output.suffix", " (klein)", nullptr},
        {"common.output.suffix", "/../../evil", "must not hold \"/\""},
        {"common.output.savingURL", "/out", "must hold a URL"},
        {"common.output.savingURL", QUrl(), nullptr},
        {"common.output.savingURL", QUrl::fromLocalFile("/abs/out"), nullptr},
        {"common.output.savingURL", QUrl::fromLocalFile("rel/out"), "is no absolute path"},
        {"common.output.savingURL", QUrl("https://example.com/out"), "is no absolute path"},
        {"common", "output", "\"common\" must hold a dictionary"},
        {"advanced.color.imageJPEGQuality", "abc", "must hold an integer"},
        {"advanced.monochrome.imageResolution", 150.0, "must hold an integer"},
        {"advanced.misc.removeMetadata", 1, "must hold a boolean"},
        {"basic.viewer.tiger", "yes", "must hold a boolean"},
        {"basic.usage", "2", "must hold an integer"},
        {"basic.security.protected", 1, "\"basic.security.protected\" must hold a boolean"},
        {"advanced.security.password", 5, "must hold a text"},
        {"version", 2.0, "must hold an integer"},
        {"mode", 1, "must hold a text"},
        {"icon", "icon.png", "must hold an image"},
        {"color", "red", "must hold a colour"},
        {"description", "plain text", nullptr},
        {"description", 5, "must hold rich text"},
        {"someday.newKey", 5, nullptr},
    };
    for (const auto& c : cases) {
        // Labels any failure with the key and value of the case being checked.
        SCOPED_TRACE(std::string(c.keyPath) + " = " + c.value.toString().toStdString());
        // A fresh template for each case keeps exactly one key off its normal value.
        QVariantMap settings = ResourcePlan::templateSettings();
        // For "common" the whole dictionary is replaced by text, because the path has no dot.
        setValueForKeyPath(settings, QString::fromLatin1(c.keyPath), c.value);
        reason.clear();
        // The check must accept exactly the cases without a refusal and refuse all the others.
        EXPECT_EQ(SettingsMapping::checkSettings(settings, &reason), c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_TRUE(reason.contains(QString::fromUtf8(c.refusal))) << reason.toStdString();
        }
    }
}

// The misspelt "Colour" tag throws only under ETSOPT_REFUSE_UNKNOWN. Without that flag the value
// is stored and comes back unchanged as text.
TEST(MakeOptionSet, MisspeltTagsFailOnlyWhenUnknownTagsAreRefused)
{
    const QVariantMap options{{"ColourImageFilter", "DCTEncode"}};
    EXPECT_THROW(makeOptionSet(options, ETSOPT_REFUSE_UNKNOWN), std::exception);
    COptionSet set = makeOptionSet(options);
    EXPECT_STREQ(etsopt_getstr(set.get(), "ColourImageFilter"), "DCTEncode");
}

TEST(MakeOptionSet, RefusedValuesRaiseWithTheLibrarysMessage)
{
    // A key length of 56, DCT for monochrome images, a callback given as text, and a NaN
    // resolution are each refused when the set is built.
    EXPECT_THROW(makeOptionSet({{"keyLength", 56}}), std::exception);
    EXPECT_THROW(makeOptionSet({{"MonoImageFilter", "DCTEncode"}}), std::exception);
    EXPECT_THROW(makeOptionSet({{"StatusCallbacks", "0x1234"}}), std::exception);
    EXPECT_THROW(makeOptionSet({{"ColorImageResolution", qQNaN()}}), std::exception);
}

TEST(MakeOptionSet, NumbersAreCTextUnderAGermanLocale)
{
    // setlocale returns storage that the next call may overwrite, so the name is copied before the
    // locale is switched. A null result falls back to "C".
    const char* old = setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    // If the locale is missing, the skip happens before anything has changed, so nothing needs
    // restoring.
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    // Under de_DE the decimal separator is a comma, so this checks that numbers are written with a
    // point whatever the locale.
    COptionSet set = makeOptionSet({{"ColorImageResolution", 72.5}, {"Custom", 0.25}});
    // The locale is restored before the expectations, so a failing check cannot leave the process
    // in the German locale.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_STREQ(etsopt_getstr(set.get(), "ColorImageResolution"), "72.5");
    EXPECT_STREQ(etsopt_getstr(set.get(), "Custom"), "0.25");
}

TEST(EtsOptions, SpecialCasesOfTheMapping)
{
    // No mode means advanced; an empty advanced block gives Flate, no downsampling, nothing else.
    const QVariantMap empty = SettingsMapping::etsOptions({}, templateAdvanced());
    // The values mapped from the empty block stand alone; no defaults are merged in here.
    EXPECT_EQ(empty, (QVariantMap{{"ColorImageFilter", "FlateEncode"},
                                  {"GrayImageFilter", "FlateEncode"},
                                  {"MonoImageFilter", "FlateEncode"},
                                  {"DownsampleColorImages", false},
                                  {"DownsampleGrayImages", false},
                                  {"DownsampleMonoImages", false},
                                  {"ColorImageResolution", 72},
                                  {"GrayImageResolution", 72},
                                  {"MonoImageResolution", 72}}));
    // Basic mode with the iPhone viewer keeps grown images out; advanced mode never sets it.
    QVariantMap basic = ResourcePlan::templateSettings();
    setValueForKeyPath(basic, "basic.viewer.iPhone", true);
    // The iPhone viewer sets PreventGrowth to false in basic mode, and in advanced mode the key is
    // absent altogether.
    EXPECT_EQ(SettingsMapping::etsOptions(basic, templateAdvanced()).value("PreventGrowth"), QVariant(false));
    basic["mode"] = "advanced";
    EXPECT_FALSE(SettingsMapping::etsOptions(basic, templateAdvanced()).contains("PreventGrowth"));
}

struct BasicCase {
    int usage;
    QStringList viewers;
    QVariantMap expected; // key paths of the advanced form
};

class BasicAsAdvanced : public ::testing::TestWithParam<BasicCase> {};

TEST_P(BasicAsAdvanced, PresetAndViewers)
{
    const BasicCase& c = GetParam();
    QVariantMap settings = ResourcePlan::templateSettings();
    QVariantMap security = ResourcePlan::securityBlock();
    security["password"] = "kept";
    setValueForKeyPath(settings, "basic.security", security);
    setValueForKeyPath(settings, "basic.usage", c.usage);
    // All six viewers are set explicitly, true or false, so the template's own viewer choices
    // cannot leak into a case.
    for (const char* viewer : {"tiger", "acrobatSeven", "iPhone", "acrobatSix", "acrobatFive", "panther"})
        setValueForKeyPath(settings, QStringLiteral("basic.viewer.") + viewer, c.viewers.contains(viewer));
    const QVariantMap before = settings;
    const QVariantMap t = SettingsMapping::basicAsAdvanced(settings, templateAdvanced());
    // basicAsAdvanced must leave its input as it was.
    EXPECT_EQ(settings, before);
    for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
        EXPECT_EQ(valueForKeyPath(t, it.key()), it.value()) << "usage " << c.usage << " " << it.key().toStdString();
    EXPECT_EQ(valueForKeyPath(t, "security.password"), QVariant("kept"));
}

// Monochrome compression, private-data removal and tagging removal are the same in every preset.
// The cross-reference stream follows compatibility, so compat 0 gives writeXRefStream false.
QVariantMap preset(QVariant cc, QVariant q, QVariant cr, QVariant mr, bool meta, bool base14, int compat)
{
    return {{"color.imageCompression", cc},       {"color.imageJPEGQuality", q},
            {"color.imageResolution", cr},        {"monochrome.imageCompression", 1},
            {"monochrome.imageResolution", mr},   {"misc.removePrivateApplicationData", true},
            {"misc.removeMetadata", meta},        {"misc.removeTagging", true},
            {"misc.removeBase14Fonts", base14},   {"security.compatibility", compat},
            {"misc.writeXRefStream", compat != 0}};
}

// The rows show how viewers change a preset. Usage 0 with the iPhone viewer gives compression 1
// instead of 2. Usage 5 gives resolutions of 0, meaning keep. In the usage-7 rows, adding
// acrobatFive alone turns compatibility from 1 to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BasicAsAdvanced,
    ::testing::Values(BasicCase{0, {"tiger", "iPhone"}, preset(1, 60, 72, 72, true, true, 1)},
                      BasicCase{0, {"tiger"}, preset(2, 60, 72, 72, true, true, 1)},
                      BasicCase{1, {"acrobatSeven"}, preset(2, 75, 72, 72, true, true, 1)},
                      BasicCase{2, {"tiger", "acrobatSeven", "acrobatSix"}, preset(1, 75, 96, 96, true, true, 1)},
                      BasicCase{3, {"acrobatFive"}, preset(1, 75, 96, 96, false, true, 0)},
                      BasicCase{4, {"panther", "tiger"}, preset(1, 100, 150, 150, true, false, 0)},
                      BasicCase{5, {"tiger"}, preset(2, 75, 0, 0, false, false, 1)},
                      // An unknown usage leaves the template's preset values; the viewer rules still apply.
                      BasicCase{7, {"acrobatFive"}, preset(1, 75, 96, 150, true, true, 0)},
                      BasicCase{7, {}, preset(1, 75, 96, 150, true, true, 1)}));

} // namespace
