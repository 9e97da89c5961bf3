#pragma once

// The stream an image worker opens its own document over: the same bytes the document reads.

#include <memory>

class BaseStream;
class PDFDoc;

// For a document read from a file, a stream that reads the document's own open file (so it sees
// the very bytes the document sees, whatever the path names by now) in large pieces: the library's
// file stream reads 256 bytes per system call, which for image data costs more than decoding.
// Otherwise the library's copy of the document's stream. Null when the document has no stream.
// The stream shares the file or the bytes: it must not outlive the document.
std::unique_ptr<BaseStream> WorkerStream(PDFDoc *doc);
