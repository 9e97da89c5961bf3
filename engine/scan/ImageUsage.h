#pragma once

// One record per object number of the source document (index = object number), filled by the
// image usage scan and read by the rewrite and the image writer.
struct ImageUsage {
    int generation = 0;          // generation of the cross-reference entry (0 inside an object stream)
    bool inUse = false;          // the cross-reference entry is not free
    bool recorded = false;       // drawn as an image, or the mask of one
    bool mask = false;           // soft mask or stencil mask of another image
    int bitsPerComponent = 0;    // as drawn (1 for stencil masks)
    int components = 0;          // colour components per pixel as drawn (1 for stencil masks and indexed)
    int height = 0;              // pixels
    int width = 0;               // pixels
    double xResolution = -1.0;   // smallest horizontal effective resolution seen, pixels per inch
    double yResolution = -1.0;   // the same vertically
    int estimatedQuality = -1;   // estimated JPEG quality of a DCT image, -1 for other images
    int ownerNumber = 0;         // for a mask: object number of the image it belongs to
    int ownerGeneration = 0;     // and its generation
    int sourceCompression = 0;   // compression code of the outermost filter of the image's stream
    long long writtenLength = 0; // length of the re-encoded stream data (set by the image writer)
};
