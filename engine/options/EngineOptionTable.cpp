/*
 * Defines the engine's option table and the numeric ranges some of its options must keep, and
 * answers lookups over those ranges. kEngineOptions is an array of ETSopt_entry rows, ended by a
 * row of nulls and zeros, giving each option's default text, alias expansion, flags, type, group,
 * help texts and choice list; the preset rows are aliases whose expansion is option text in
 * command form, and the three password rows carry ETSOPT_SECRET. kRanges gives a range for
 * fourteen numeric tags of that table. A caller looks a tag up once with EngineOptionRangeOf, then
 * passes the returned row to EngineOptionRangeContains to test a value and to
 * EngineOptionRangeText to phrase the range in a message. Both arrays are constant and live for
 * the whole program, and nothing here keeps state between calls.
 */
#include "engine/options/EngineOptionTable.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The passwords carry ETSOPT_SECRET so that no command string, argument vector, listing or
// dump of a job's options shows them.
const ETSopt_entry kEngineOptions[] = {
    {"DownsampleMonoImages", "true", nullptr, 0, etsopt_boolean, 0, "Downsample monochrome images",
     "Enable/disables downsampling of monochrome images", nullptr, nullptr},
    {"MonoImageDownsampleType", "Subsample", nullptr, 0, etsopt_single_choice, 0,
     "Downsampling filter for monochrome images",
     "Selects the type of filter to be used when downsampling monochrome images", "Average,Subsample", nullptr},
    {"MonoImageDownsampleThreshold", "1.1", nullptr, 0, etsopt_float, 0, "Downsample threshold for monochrome images",
     "Sets downsample threshold for monochrome images. This is the ratio of imageresolution to output resolution above "
     "which downsampling is performed",
     nullptr, nullptr},
    {"MonoImageFilter", "FlateEncode", nullptr, 0, etsopt_single_choice, 0,
     "Selects downsample filter type for monochrome images",
     "Specifies the compression filter to be used for monochrome images",
     "CCITTFaxEncode,CCITTFax3Encode,FlateEncode,LZWEncode,RunLengthEncode", nullptr},
    {"MonoImageFlateLevel", "9", nullptr, 0, etsopt_int, 1,
     "Selects compression level for monochrome FlateEncoded images", nullptr, nullptr, nullptr},
    {"MonoImageResolution", "150.0", nullptr, 0, etsopt_float, 0, "Resolution for monochrome images",
     "Specifies the resolution to which monochrome images are reduced", nullptr, nullptr},
    {"EncodeMonoImages", "true", nullptr, 0, etsopt_boolean, 0, "Compress monochrome images",
     "Enables/disables compression of monochrome images using MonoImageFilter", nullptr, nullptr},
    {"DownsampleGrayImages", "true", nullptr, 0, etsopt_boolean, 1, "Downsample grayscale images",
     "Enable/disables downsampling of grayscale images", nullptr, nullptr},
    {"GrayImageDownsampleType", "Bicubic", nullptr, 0, etsopt_single_choice, 1,
     "Downsampling filter type for grayscale images",
     "Selects the type of filter to be used when downsampling color images", "Average,Bicubic,Subsample", nullptr},
    {"GrayImageDownsampleThreshold", "1.1", nullptr, 0, etsopt_float, 1, "Downsample threshold for grayscale images",
     "Sets downsample threshold for grayscale images. This is the ratio of imageresolution to output resolution above "
     "which downsampling is performed",
     nullptr, nullptr},
    {"GrayImageFilter", "FlateEncode", nullptr, 0, etsopt_single_choice, 1,
     "Selects downsample filter type for grayscale images",
     "Specifies the compression filter to be used for grayscale images", "DCTEncode,FlateEncode,LZWEncode,JPXEncode",
     nullptr},
    {"GrayImageJPEGQuality", "80", nullptr, 0, etsopt_int, 1, "Selects JPEG quality for grayscale DCTEncoded images",
     nullptr, nullptr, nullptr},
    {"GrayImageJPXQuality", "80", nullptr, 0, etsopt_int, 1, "Selects JPEG2000 quality for grayscale JPXEncoded images",
     nullptr, nullptr, nullptr},
    {"GrayImageFlateLevel", "9", nullptr, 0, etsopt_int, 1,
     "Selects compression level for grayscale FlateEncoded images", nullptr, nullptr, nullptr},
    {"GrayImageResolution", "72.0", nullptr, 0, etsopt_float, 1, "Resolution for grayscale images",
     "Specifies the resolution to which grayscale images are reduced", nullptr, nullptr},
    {"EncodeGrayImages", "true", nullptr, 0, etsopt_boolean, 1, "Compress grayscale images",
     "Enables/disables compression of grayscale images using GrayImageFilter", nullptr, nullptr},
    {"DownsampleColorImages", "true", nullptr, 0, etsopt_boolean, 2, "Downsample color images",
     "Enable/disables downsampling of color images", nullptr, nullptr},
    {"ColorImageDownsampleType", "Bicubic", nullptr, 0, etsopt_single_choice, 2,
     "Downsampling filter type for color images",
     "Selects the type of filter to be used when downsampling color images", "Average,Bicubic,Subsample", nullptr},
    {"ColorImageDownsampleThreshold", "1.1", nullptr, 0, etsopt_float, 2, "Downsample threshold for color images",
     "Sets downsample threshold for color images. This is the ratio of imageresolution to output resolution above "
     "which downsampling is performed",
     nullptr, nullptr},
    {"ColorImageFilter", "FlateEncode", nullptr, 0, etsopt_single_choice, 2,
     "Selects downsample filter type for color images", "Specifies the compression filter to be used for color images",
     "DCTEncode,FlateEncode,LZWEncode,JPXEncode", nullptr},
    {"ColorImageJPEGQuality", "80", nullptr, 0, etsopt_int, 2, "Selects JPEG Q-factor for color DCTEncoded images",
     nullptr, nullptr, nullptr},
    {"ColorImageJPXQuality", "80", nullptr, 0, etsopt_int, 2, "Selects JPEG2000 quality for color JPXEncoded images",
     nullptr, nullptr, nullptr},
    {"ColorImageFlateLevel", "9", nullptr, 0, etsopt_int, 1, "Selects compression level for color FlateEncoded images",
     nullptr, nullptr, nullptr},
    {"ColorImageResolution", "72.0", nullptr, 0, etsopt_float, 2, "Resolution for color images",
     "Specifies the resolution to which color images are reduced", nullptr, nullptr},
    {"EncodeColorImages", "true", nullptr, 0, etsopt_boolean, 2, "Compress color images",
     "Enables/disables compression of color images using ColorImageFilter", nullptr, nullptr},
    {"ColorTransform", "false", nullptr, 0, etsopt_boolean, 2, "Enable/disables DCT color image transform",
     "Enable RGB->YCC color transformation when DCTEncoding images", nullptr, nullptr},
    {"ColorPredictor", "false", nullptr, 0, etsopt_boolean, 2, "Enable/disables LZW/Flate predictor",
     "Enable predictor when using LZW and Flate compression", nullptr, nullptr},
    {"RemoveDuplicateObjects", "true", nullptr, 0, etsopt_boolean, 2, "Removes duplicate image objects", nullptr,
     nullptr, nullptr},
    {"RecompressStreams", "true", nullptr, 0, etsopt_boolean, 2, "Recompress data streams",
     "Enables/disables recompression of non-image data streams using FLATE", nullptr, nullptr},
    {"RecompressStreamsFlateLevel", "9", nullptr, 0, etsopt_int, 1,
     "Selects compression level for RecompressStreams streams", nullptr, nullptr, nullptr},
    {"RemovePieceInfo", "true", nullptr, 0, etsopt_boolean, 2, "Removes Photoshop/Illustrator piece info", nullptr,
     nullptr, nullptr},
    {"RemoveThumbnails", "true", nullptr, 0, etsopt_boolean, 2, "Removes Thumbnails",
     "Enables/disables removal of thumbnail images", nullptr, nullptr},
    {"RemoveMetadata", "true", nullptr, 0, etsopt_boolean, 2, "Removes Metadata",
     "Enables/disables removal of meta-data", nullptr, nullptr},
    {"RemoveStructuredPDF", "true", nullptr, 0, etsopt_boolean, 2, "Removes Tagged/Structured PDF", nullptr, nullptr,
     nullptr},
    {"RemoveBase14Fonts", "false", nullptr, 0, etsopt_boolean, 2,
     "Removes base 13 fonts (Helvetica, Times, Courier, Symbol, ZapfDingbats)", nullptr, nullptr, nullptr},
    {"RemoveAllFonts", "false", nullptr, 0, etsopt_boolean, 2, "Removes all embedded fonts", nullptr, nullptr, nullptr},
    {"PreventGrowth", "true", nullptr, 0, etsopt_boolean, 2, "Will use original object if compressed object is larger",
     nullptr, nullptr, nullptr},
    {"WriteXRefStream", "false", nullptr, 0, etsopt_boolean, 2,
     "Will write object cross-reference as a stream instead of a table", nullptr, nullptr, nullptr},
    {"StatusCallbacks", "0", nullptr, 0, etsopt_pointer, 1, "Pointer to status callback struct", nullptr, nullptr,
     nullptr},
    {"password", "", nullptr, ETSOPT_HIDDEN | ETSOPT_SECRET, etsopt_string, 3, "Password to open PDF", nullptr, nullptr,
     nullptr},
    {"encrypt", "false", nullptr, 0, etsopt_boolean, 3, "Enable/disable encryption of document", nullptr, nullptr,
     nullptr},
    {"ownerPass", "", nullptr, ETSOPT_SECRET, etsopt_string, 3, "Set the document's owner password", nullptr, nullptr,
     nullptr},
    {"openPass", "", nullptr, ETSOPT_SECRET, etsopt_string, 3, "Set the document's user password", nullptr, nullptr,
     nullptr},
    {"keyLength", "40", nullptr, 0, etsopt_single_choice, 3, "Size of the encryption key (40 or 128), default is 40",
     nullptr, "40,128", nullptr},
    {"allowPrinting", "true", nullptr, 0, etsopt_boolean, 3, "Allow printing of the document", nullptr, nullptr,
     nullptr},
    {"allowEditing", "true", nullptr, 0, etsopt_boolean, 3, "Allow editing of the document", nullptr, nullptr, nullptr},
    {"allowCopying", "true", nullptr, 0, etsopt_boolean, 3, "Allow copying of the document content", nullptr, nullptr,
     nullptr},
    {"allowNotes", "true", nullptr, 0, etsopt_boolean, 3, "Allow adding annotations and notes", nullptr, nullptr,
     nullptr},
    {"allowFill", "true", nullptr, 0, etsopt_boolean, 3, "Allow form filling and signing (available for 128bit only)",
     nullptr, nullptr, nullptr},
    {"allowAccess", "true", nullptr, 0, etsopt_boolean, 3, "Allow Accessibility (available for 128bit only)", nullptr,
     nullptr, nullptr},
    {"allowAssem", "true", nullptr, 0, etsopt_boolean, 3, "Allow Document Assembly (available for 128bit only)",
     nullptr, nullptr, nullptr},
    {"allowHQPrint", "true", nullptr, 0, etsopt_boolean, 3, "Allow High Quality Printing (available for 128bit only)",
     nullptr, nullptr, nullptr},
    {"o", "out.pdf", nullptr, 0, etsopt_string, 3, "Set output filename", nullptr, nullptr, nullptr},
    {"v", "false", nullptr, 0, etsopt_boolean, 3, "Print verbose information messages", nullptr, nullptr, nullptr},
    {"h", "", "-help usage", 0, etsopt_alias, 3, "Print this help message", nullptr, nullptr, nullptr},
    {"help", "", nullptr, 0, etsopt_string, 3, "Display help on usage or a specific command",
     "The help option can be used to display a general help messagefor the program usage (-help usage) or can display "
     "a detailedhelp message on a specific option (-help <option>)",
     nullptr, nullptr},
    {"screen", "",
     "-DownsampleColorImages true -ColorImageResolution 72 -EncodeColorImages true -ColorImageFilter DCTEncode "
     "-ColorImageJPEGQuality 60 -DownsampleGrayImages true -GrayImageResolution 72 -EncodeGrayImages true "
     "-GrayImageFilter DCTEncode -GrayImageJPEGQuality 60 -DownsampleMonoImages true -MonoImageResolution 200 "
     "-EncodeMonoImages true -MonoImageFilter CCITTFaxEncode -RemoveDuplicateObjects true -RecompressStreams true "
     "-RemoveMetadata true -RemovePieceInfo true -RemoveStructuredPDF true -RemoveThumbnails true",
     0, etsopt_alias, 4, "screen setting", nullptr, nullptr, nullptr},
    {"minsize", "",
     "-DownsampleColorImages false -EncodeColorImages false -DownsampleGrayImages false -EncodeGrayImages false "
     "-DownsampleMonoImages false -EncodeMonoImages false -RemoveDuplicateObjects true -RecompressStreams true "
     "-RemoveMetadata true -RemovePieceInfo true -RemoveStructuredPDF true -RemoveThumbnails true",
     0, etsopt_alias, 4, "minimize file size setting", nullptr, nullptr, nullptr},
    {"noimage", "",
     "-DownsampleColorImages false -EncodeColorImages false -DownsampleGrayImages false -EncodeGrayImages false "
     "-DownsampleMonoImages false -EncodeMonoImages false",
     0, etsopt_alias, 4, "minimize file size setting", nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Infinity as a maximum marks a range that is open upward: EngineOptionRangeContains then accepts
// every finite value above the minimum, and EngineOptionRangeText tests for it to choose its
// wording. In the rows below, thresholds must lie above 0, resolutions must be at least 5, image
// Flate levels run from 4 to 9, JPEG and JPEG 2000 qualities from 5 to 100, and the stream Flate
// level from 0 to 9. No row asks for a whole number, so 4.5 lies within a Flate range.
constexpr double kNoMaximum = std::numeric_limits<double>::infinity();

// Every option that ProcessDocument checks against a range, with that range.
const EngineOptionRange kRanges[] = {
    {"MonoImageDownsampleThreshold", 0, false, kNoMaximum},
    {"GrayImageDownsampleThreshold", 0, false, kNoMaximum},
    {"ColorImageDownsampleThreshold", 0, false, kNoMaximum},
    {"MonoImageResolution", 5, true, kNoMaximum},
    {"GrayImageResolution", 5, true, kNoMaximum},
    {"ColorImageResolution", 5, true, kNoMaximum},
    {"MonoImageFlateLevel", 4, true, 9},
    {"GrayImageFlateLevel", 4, true, 9},
    {"ColorImageFlateLevel", 4, true, 9},
    {"GrayImageJPEGQuality", 5, true, 100},
    {"ColorImageJPEGQuality", 5, true, 100},
    {"GrayImageJPXQuality", 5, true, 100},
    {"ColorImageJPXQuality", 5, true, 100},
    {"RecompressStreamsFlateLevel", 0, true, 9},
};

// The shortest "C" text of a number ("5", "0.5").
std::string NumberText(double value)
{
    // The shortest text of any double takes at most 24 characters, so to_chars always has room in
    // this buffer.
    char buffer[32];
    // Without a format argument, to_chars writes the shortest text that reads back as the same
    // double, and it ignores the locale: 5.0 gives "5" and 0.5 gives "0.5", never "5.000000" or
    // "0,5".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating NUL, so the string is built from the range that ends at
    // result.ptr.
    return std::string(buffer, result.ptr);
}

} // namespace

// The array is static, so the pointer stays valid for the whole program and every call returns the
// same one; callers read rows up to the row whose tag is null.
const ETSopt_entry *EngineOptionTable() { return kEngineOptions; }

const EngineOptionRange *EngineOptionRangeOf(const char *tag)
{
    // A null tag has no range and never reaches strcmp.
    if (!tag)
        return nullptr;
    // A linear search over the fourteen rows, where the first row with an exactly equal tag wins;
    // the match is case-sensitive, so "colorimageresolution" finds nothing.
    for (const EngineOptionRange &range : kRanges) {
        if (std::strcmp(range.tag, tag) == 0)
            return &range;
    }
    // Tags that kRanges does not list, such as "DownsampleMonoImages" or a misspelled tag, get
    // null.
    return nullptr;
}

bool EngineOptionRangeContains(const EngineOptionRange &range, double value)
{
    // The finiteness check is what refuses infinity for a range that is open upward, because
    // infinity <= kNoMaximum holds. NaN would fail the maximum comparison below anyway.
    if (!std::isfinite(value))
        return false;
    // An included minimum refuses only the values below it, while an excluded one also refuses the
    // minimum itself. With the resolution rows, 5 passes and 4.9 fails; with the threshold rows, 0
    // fails and 0.001 passes.
    if (range.minimumIncluded ? value < range.minimum : value <= range.minimum)
        return false;
    // The maximum is always included: a Flate level of 9 passes and 9.5 fails.
    return value <= range.maximum;
}

std::string EngineOptionRangeText(const EngineOptionRange &range)
{
    // A range that is open upward names only its lower end: the resolution rows give "a number of
    // at least 5" and the threshold rows give "a number above 0".
    if (std::isinf(range.maximum))
        return (range.minimumIncluded ? "a number of at least " : "a number above ") + NumberText(range.minimum);
    // A bounded range reads "from 4 to 9", with no wording for an excluded minimum. This fits the
    // table, because every bounded row includes its minimum.
    return "from " + NumberText(range.minimum) + " to " + NumberText(range.maximum);
}
