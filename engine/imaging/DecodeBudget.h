#pragma once

// Images whose decoding would make the PDF library allocate more than its memory budget because
// of sizes they declare (DeclaredMemory.h) are never decoded: they are written as they are. The
// images that are decoded at the same time, by the image workers and the writer's thread, hold
// what they declare while they are decoded (DecodingReservation), so that together they stay within
// the same budget.

#include "engine/pdflib/DeclaredMemory.h"

class Object;
class ReadStop;
struct ImageDictInfo;

// What decoding an image (a stream, with the dictionary ReadImageDict read) declares: the
// functions of its colour space and the bitmaps of its JBIG2 data (read asking the stop).
DeclaredMemory DecodingMemory(const Object &image, const ImageDictInfo &info, ReadStop *stop);
