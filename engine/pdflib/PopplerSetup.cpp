/*
 * Creates the library's global settings only when none exist, always silences errors, and destroys
 * only settings this object created.
 */
#include "engine/pdflib/PopplerSetup.h"

#include <poppler/GlobalParams.h>

#include <memory>

PopplerSetup::PopplerSetup()
{
    if (!globalParams) {
        globalParams = std::make_unique<GlobalParams>();
        created_ = true;
    }
    globalParams->setErrQuiet(true);
}

PopplerSetup::~PopplerSetup()
{
    if (created_)
        globalParams.reset();
}
