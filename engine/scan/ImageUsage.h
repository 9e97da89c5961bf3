#pragma once

#include <cstdint>
#include <map>
#include <vector>

class ReadStop;
class XRef;

// What the image usage scan learnt of one object number of the source document, read by the
// rewrite and the image writer.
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
    bool kept = false;           // used by a page whose scan was stopped: written exactly as it is
};

// The ImageUsage records of one document for the object numbers below a count. A file may claim
// millions of numbers that it never uses, so a full record exists only for a number that was asked
// for by Record (an image the scan saw drawn, a mask, an image the writer rebuilt): memory follows
// the images of the file, not the numbers it claims. Of every number the table keeps only what its
// cross-reference entry said when the table was made (in use or free, and the generation), four
// bytes; a new record starts from that.
class ImageUsageTable {
public:
    using Records = std::map<int, ImageUsage>;

    // Records for the numbers 0 to count - 1 of the table (none without a table). Reading the
    // entries asks the stop now and then; once stopped, the entries not yet read count as free.
    ImageUsageTable(XRef *xref, int count, ReadStop *stop = nullptr);
    ImageUsageTable(const ImageUsageTable &) = delete;
    ImageUsageTable &operator=(const ImageUsageTable &) = delete;

    // The numbers the table covers.
    int Count() const { return static_cast<int>(generations_.size()); }
    // What the cross-reference entry of num said (false and 0 outside the table).
    bool InUse(int num) const { return num >= 0 && num < Count() && inUse_[num]; }
    int Generation(int num) const { return num >= 0 && num < Count() ? generations_[num] : 0; }
    // The record of num, made when missing; null for a number outside the table.
    ImageUsage *Record(int num);
    // The record of num; null when none was made.
    const ImageUsage *Find(int num) const;
    ImageUsage *Find(int num);
    // The records made so far, by number. Making a record keeps the others where they are.
    Records &All() { return records_; }
    const Records &All() const { return records_; }

private:
    std::vector<int32_t> generations_;
    std::vector<bool> inUse_;
    Records records_;
};
