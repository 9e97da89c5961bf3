#include "tests/engine/writer/WriterTestSupport.h"

#include <poppler/GlobalParams.h>

#include "tests/common/TestFiles.h"

namespace writertest {

void EnsurePoppler()
{
    if (!globalParams) {
        globalParams = std::make_unique<GlobalParams>();
        globalParams->setErrQuiet(true);
    }
}

std::unique_ptr<PDFDoc> OpenDocument(const std::string &path, const std::string &password)
{
    EnsurePoppler();
    std::optional<GooString> pw;
    if (!password.empty()) {
        pw = GooString(password);
    }
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path), pw, pw);
    if (!doc->isOk()) {
        return nullptr;
    }
    return doc;
}

EngineSettings PlainSettings()
{
    EngineSettings settings;
    InitEngineSettings(&settings);
    settings.removeDuplicateObjects = false;
    settings.recompressStreams = false;
    settings.removeThumbnails = false;
    settings.writeXRefStream = false;
    return settings;
}

int Qpdf(const std::string &arguments, std::string *output)
{
    return testpdf::runCommand("qpdf " + arguments + " 2>&1", output);
}

} // namespace writertest
