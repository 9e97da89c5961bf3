#pragma once
// Property lists the reporter reads from the crashed application's bundle: untrusted, so read
// with tight bounds.

#include "Application/Source/PropertyList/PropertyList.h"

#include <QVariantMap>

#include <optional>

inline constexpr CPropertyListLimits kReporterPropertyListLimits{1024 * 1024, 32, 100000};

// The dictionary at the root of a property-list file, or nothing (with a reason in *error).
std::optional<QVariantMap> readPropertyListDictionary(const QString &path, QString *error = nullptr);
