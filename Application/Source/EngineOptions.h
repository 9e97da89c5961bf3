#pragma once

#include <QVariantMap>

#include <memory>

#include "engine/options/etsopt.h"

struct COptionSetDeleter {
    void operator()(ETSopt_set* set) const { etsopt_free(set); }
};
using COptionSet = std::unique_ptr<ETSopt_set, COptionSetDeleter>;

// An option set made from the engine's option table with the given set flags (0 for a job),
// holding every entry of options put as "C" text in the form the option's type takes: booleans
// as "true"/"false", numbers for integer options rounded to the nearest integer, numbers for
// choices only when integral. Raises CException naming the option when a value is of the wrong
// kind or the option library refuses it (with its message); a number outside an option's range
// raises the settings window's text for it (SettingsMapping::rangeProblem).
COptionSet makeOptionSet(const QVariantMap& options, int flags = 0);

// The text form of one value for an option of the given etsopt type (0 for a tag outside the
// table). Raises CException as makeOptionSet does.
QByteArray optionText(const QString& tag, int type, const QVariant& value);
