#pragma once

// Runs the image usage scan over every page of a file, as the engine does, for the tests.

#include "engine/pdflib/PageDisplay.h"
#include "engine/pdflib/PopplerSetup.h"
#include "engine/scan/ImageLocateDev.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <gtest/gtest.h>
#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scantest {

inline std::unique_ptr<PDFDoc> openDoc(const std::string& path, const char* userPassword = nullptr)
{
    std::optional<GooString> user;
    if (userPassword)
        user.emplace(userPassword);
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path.c_str()), std::optional<GooString>(), user);
}

// One record per object number of the document's cross-reference table.
inline std::vector<ImageUsage> newUsage(PDFDoc& doc)
{
    XRef* xref = doc.getXRef();
    std::vector<ImageUsage> usage(static_cast<std::size_t>(std::max(xref->getNumObjects(), 0)));
    for (int i = 0; i < static_cast<int>(usage.size()); ++i) {
        XRefEntry* e = xref->getEntry(i, false);
        usage[static_cast<std::size_t>(i)].inUse = e && e->type != xrefEntryFree;
        usage[static_cast<std::size_t>(i)].generation = e && e->type == xrefEntryUncompressed ? e->gen : 0;
    }
    return usage;
}

inline void scan(PDFDoc& doc, ImageLocateDev& dev)
{
    for (int p = 1; p <= doc.getNumPages(); ++p)
        DisplayPageForScan(&doc, &dev, p, &dev);
}

inline std::vector<ImageUsage> scanDoc(PDFDoc& doc)
{
    std::vector<ImageUsage> usage = newUsage(doc);
    ImageLocateDev dev(doc.getXRef());
    dev.setUsageArray(usage.data(), static_cast<int>(usage.size()));
    EXPECT_TRUE(dev.isOk());
    scan(doc, dev);
    return usage;
}

// Builds the file, writes it to a temporary folder and scans it.
inline std::vector<ImageUsage> scanBuilt(testpdf::PdfBuilder& b)
{
    testpdf::TempDir dir;
    std::string path = dir.file("scan.pdf");
    EXPECT_TRUE(b.writeTo(path));
    auto doc = openDoc(path);
    EXPECT_TRUE(doc->isOk());
    if (!doc->isOk())
        return {};
    return scanDoc(*doc);
}

// Resources entry naming one image XObject /Im.
inline std::string imageResources(int num) { return "<< /XObject << /Im " + testpdf::ref(num) + " >> >>"; }

} // namespace scantest
