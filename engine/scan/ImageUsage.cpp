/*
 * Reads each cross-reference entry once at construction into compact in-use and generation arrays;
 * Record then makes full ImageUsage records on demand, seeded from those arrays, while Find only
 * looks up records already made.
 */
#include "engine/scan/ImageUsage.h"

#include <algorithm>

#include <poppler/XRef.h>

#include "engine/pdflib/ReadStop.h"

ImageUsageTable::ImageUsageTable(XRef *xref, int count, ReadStop *stop)
{
    // Keeps count within the table: 10 asked of 7 objects gives 7, a negative count gives 0, and
    // no table gives an empty one.
    count = xref ? std::clamp(count, 0, xref->getNumObjects()) : 0;
    generations_.assign(static_cast<size_t>(count), 0);
    inUse_.assign(static_cast<size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        // Asks the stop only at i = 0, 4096, 8192 and so on; breaking leaves the unread entries
        // free with generation 0.
        if ((i & 4095) == 0 && stop && stop->Check())
            break;
        XRefEntry *entry = xref->getEntry(i, false);
        if (!entry)
            continue;
        inUse_[i] = entry->type != xrefEntryFree;
        generations_[i] = entry->type == xrefEntryCompressed ? 0 : entry->gen;
    }
}

ImageUsage *ImageUsageTable::Record(int num)
{
    if (num < 0 || num >= Count())
        return nullptr;
    // try_emplace leaves an existing record untouched, so only a newly made one is seeded from the
    // entry.
    auto [it, made] = records_.try_emplace(num);
    if (made) {
        it->second.inUse = InUse(num);
        it->second.generation = Generation(num);
    }
    return &it->second;
}

const ImageUsage *ImageUsageTable::Find(int num) const
{
    auto it = records_.find(num);
    return it == records_.end() ? nullptr : &it->second;
}

ImageUsage *ImageUsageTable::Find(int num)
{
    auto it = records_.find(num);
    return it == records_.end() ? nullptr : &it->second;
}
