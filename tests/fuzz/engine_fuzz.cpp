// Fuzz target: run the whole engine on an arbitrary file.
//
// The input is written to a file in a private temporary folder and shrunk with
// ProcessDocument into a second file there. The last input byte picks the
// option set: the defaults, the "screen" preset, or the "minsize" preset with
// 128-bit encryption. CheckDocumentAccess probes the input as well, and when
// the engine reports success the output must open again (with the owner
// password when it was encrypted). Any crash, sanitizer report or a
// successful run whose output does not open is a fault.

#include "engine/Engine.h"
#include "engine/EngineSettings.h"
#include "engine/options/EngineOptionTable.h"
#include "engine/options/etsopt.h"
#include "engine/pdflib/PopplerSetup.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *kOwnerPassword = "fuzz-owner";
constexpr const char *kUserPassword = "fuzz-user";

std::string g_folder;
std::unique_ptr<PopplerSetup> g_library;

void RemoveFolder()
{
    if (!g_folder.empty())
        rmdir(g_folder.c_str());
}

struct OptionSet {
    ETSopt_handle set = nullptr;
    OptionSet() : set(etsopt_initialize(EngineOptionTable(), 0)) {}
    ~OptionSet()
    {
        if (set)
            etsopt_free(set);
    }
    void Put(const char *tag, const char *value)
    {
        if (etsopt_put(set, tag, value) != 0) {
            std::fprintf(stderr, "engine_fuzz: option %s=%s refused\n", tag, value);
            std::abort();
        }
    }
};

bool WriteFile(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine_fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("engine_fuzz: mkdtemp");
        std::abort();
    }
    g_folder = pattern;
    std::atexit(RemoveFolder);
    // One set of library settings for the whole run; the engine uses it instead of making its own
    // for every input.
    g_library = std::make_unique<PopplerSetup>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input = g_folder + "/in.pdf";
    const std::string output = g_folder + "/out.pdf";
    if (!WriteFile(input, data, size))
        std::abort();

    OptionSet options;
    const int choice = size ? data[size - 1] % 3 : 0;
    bool encrypted = false;
    if (choice == 1) {
        options.Put("screen", "true");
    } else if (choice == 2) {
        options.Put("minsize", "true");
        options.Put("encrypt", "true");
        options.Put("keyLength", "128");
        options.Put("ownerPass", kOwnerPassword);
        options.Put("openPass", kUserPassword);
        options.Put("allowPrinting", "false");
        options.Put("allowHQPrint", "false");
        encrypted = true;
    }

    (void)CheckDocumentAccess(input.c_str(), nullptr, nullptr);
    (void)CheckDocumentAccess(input.c_str(), kUserPassword, kOwnerPassword);

    const int result = ProcessDocument(input.c_str(), output.c_str(), nullptr, nullptr, options.set);
    if (result == kResultDone) {
        const int access = encrypted ? CheckDocumentAccess(output.c_str(), kUserPassword, kOwnerPassword)
                                     : CheckDocumentAccess(output.c_str(), nullptr, nullptr);
        if (access != kResultDone) {
            std::fprintf(stderr, "engine_fuzz: the engine reported success but its output answers %d\n", access);
            std::abort();
        }
    }

    std::remove(output.c_str());
    std::remove(input.c_str());
    return 0;
}
