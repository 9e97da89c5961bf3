/*
 * Totals the memory that decoding an image declares: what its dictionary declares, plus the JBIG2
 * bitmaps of a stream.
 */
#include "engine/imaging/DecodeBudget.h"

#include "engine/imaging/ImageCompress.h"

#include <poppler/Object.h>

DeclaredMemory DecodingMemory(const Object &image, const ImageDictInfo &info, ReadStop *stop)
{
    DeclaredMemory memory = info.declared;
    // Only a stream has JBIG2 data to read; any other object keeps the dictionary's figure alone.
    if (image.isStream())
        memory.Add(Jbig2Memory(image.getStream(), stop));
    return memory;
}
