#pragma once
// A short description of the system as "key: value" lines, from an allowlist of facts: the kernel
// (uname), the distribution (/etc/os-release), the memory (/proc/meminfo) and the processor
// (`LC_ALL=C lscpu`). It never holds the host name, the machine id, serial numbers, or hardware
// or network addresses.

#include <QString>

#include <chrono>
#include <optional>

struct CSystemProfileSources {
    QString osRelease = QStringLiteral("/etc/os-release");
    QString meminfo = QStringLiteral("/proc/meminfo");
    QString lscpu = QStringLiteral("/usr/bin/lscpu");
    std::chrono::milliseconds lscpuTimeout{5000};
};

constexpr qint64 kSystemSourceLimit = 64 * 1024;

// Nothing when lscpu cannot be run, fails, takes longer than its time or says more than 64 KiB.
std::optional<QString> systemProfileText(const CSystemProfileSources &sources = {});
