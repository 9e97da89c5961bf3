#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The translation of a settings dictionary (a ".vantrim4" document's root value) into engine
// options. Key paths such as "color.imageCompression" name nested dictionaries.
namespace SettingsMapping {

// The advanced form that the settings' basic form stands for, starting from the template's
// advanced dictionary; the settings are not changed.
QVariantMap basicAsAdvanced(const QVariantMap& settings, const QVariantMap& templateAdvanced);

// Engine option name -> value for the settings: from basicAsAdvanced in basic mode, else from the
// settings' "advanced" block. Raises CException for an unknown compression, a value of the wrong
// kind and an empty required open password. When permissions are withheld but the owner password
// could not hold them (empty, or equal to the open password), the owner password is a fresh random
// one of 32 characters.
QVariantMap etsOptions(const QVariantMap& settings, const QVariantMap& templateAdvanced);

// The values that a number of the advanced block ("color.imageJPEGQuality",
// "color.imageResolution", "monochrome.imageResolution") may hold: what the engine's option
// table accepts for every option the setting feeds. Where zeroKeeps is set, 0 (no downsampling)
// is allowed too. A setting that feeds no ranged option answers nothing.
struct SettingRange {
    int minimum;
    int maximum;
    bool zeroKeeps;
};
std::optional<SettingRange> engineRange(const QString& advancedKeyPath);

// Why the engine would refuse the settings (a value outside its range, or what etsOptions
// raises), in the user's words; empty when it would take them.
QString engineProblem(const QVariantMap& settings, const QVariantMap& templateAdvanced);

// The first engine option (engine option name -> value) outside its range, told in the words of
// the settings window ("The quality of colour and gray images is 3; it must be from 5 to 100.");
// empty when every ranged option is within its range. The one text of such a value, for the
// window and for a job alike.
QString rangeProblem(const QVariantMap& options);

// Whether the settings may be used as they are: every known key holds a value of its type
// (integers are "integer" values, not texts, reals or booleans; booleans are "boolean" values;
// texts, URLs, rich text, images, colours and dictionaries likewise), the suffix of output
// names holds no "/", and the output folder, when one is set, is an absolute local path.
// Missing keys and keys of no meaning here are fine.  false, with the reason, otherwise.
bool checkSettings(const QVariantMap& settings, QString* reason);

} // namespace SettingsMapping
