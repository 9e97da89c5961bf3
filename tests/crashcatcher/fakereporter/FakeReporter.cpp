// Stands in for the crash reporter in the crash catcher's tests: records how it was started into
// $CATCHER_TEST_RECORDS/start.<pid>, fields ended by NUL bytes:
//   arg=<each argument>  env=<each variable>  SigBlk=<hex>  SigIgn=<hex>  fd=<each descriptor from 3 up>
//   sessionLeader=<0|1>
// Built without sanitizers, so that nothing runs or opens descriptors before main.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<int> openDescriptorsFrom3()
{
    std::vector<int> descriptors;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return {-1};
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd >= 3 && fd != dirfd(folder))
            descriptors.push_back(fd);
    }
    closedir(folder);
    return descriptors;
}

void addSignalLines(std::string& record)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return;
    char line[512];
    while (std::fgets(line, sizeof line, status)) {
        for (const char* key : {"SigBlk:", "SigIgn:"}) {
            if (std::strncmp(line, key, 7) == 0)
                record += std::string(key, 6) + "=" + std::strtok(line + 7, " \t\n") + '\0';
        }
    }
    std::fclose(status);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<int> descriptors = openDescriptorsFrom3();
    std::string record;
    for (int i = 0; i < argc; ++i)
        record += std::string("arg=") + argv[i] + '\0';
    for (char** variable = environ; *variable; ++variable)
        record += std::string("env=") + *variable + '\0';
    addSignalLines(record);
    for (int fd : descriptors)
        record += "fd=" + std::to_string(fd) + '\0';
    record += std::string("sessionLeader=") + (getsid(0) == getpid() ? "1" : "0") + '\0';

    const char* folder = std::getenv("CATCHER_TEST_RECORDS");
    if (!folder)
        return 1;
    const std::string path = std::string(folder) + "/start." + std::to_string(getpid());
    FILE* out = std::fopen((path + ".tmp").c_str(), "w");
    if (!out)
        return 1;
    const bool written = std::fwrite(record.data(), 1, record.size(), out) == record.size();
    if (std::fclose(out) != 0 || !written)
        return 1;
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
}
