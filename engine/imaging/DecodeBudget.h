#pragma once

// Images whose decoding would make the PDF library allocate more than its memory budget because
// of sizes they declare (DeclaredMemory.h) are never decoded: they are written as they are. The
// images that are decoded at the same time, by the image workers and the writer's thread, hold
// what they declare while they are decoded, so that together they stay within the same budget.

#include "engine/pdflib/DeclaredMemory.h"

class Object;
struct ImageDictInfo;

// What decoding an image (a stream, with the dictionary ReadImageDict read) declares: the
// functions of its colour space and the bitmaps of its JBIG2 data.
DeclaredMemory DecodingMemory(const Object &image, const ImageDictInfo &info);

// Holds what one decoding declares, for as long as it lives.
class DecodingReservation {
public:
    // Takes `bytes` from the budget. When the other decodings hold too much of it to leave room,
    // waits for them with `wait`, else holds nothing. A decoding that declares more than the whole
    // budget never holds it.
    DecodingReservation(long long bytes, bool wait);
    ~DecodingReservation();
    DecodingReservation(const DecodingReservation &) = delete;
    DecodingReservation &operator=(const DecodingReservation &) = delete;

    // Whether the decoding may go on.
    bool Held() const { return held_; }

private:
    long long bytes_ = 0;
    bool held_ = false;
};
