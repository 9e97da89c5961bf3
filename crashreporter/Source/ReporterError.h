#pragma once
// An error the reporter presents: a domain, a code and the text the user reads.

#include <QString>

struct CReporterError {
    QString domain;
    int code = 0;
    QString localizedDescription;
};
