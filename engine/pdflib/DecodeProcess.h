#pragma once

// Decoding that the PDF library does whole, in a process that a stop can end.
//
// The library decodes JBIG2 data, a JPEG 2000 image and a progressive (or otherwise multi-scan)
// JPEG image whole before it hands out the first byte, in one call that asks nobody: a few
// kilobytes declaring a large page keep it busy for a minute, and no stop (ReadStop.h) is seen
// meanwhile. Such a stream is decoded in a decoding process instead: this program itself, started
// again in decoder mode, given the stream's undecoded data (decrypted), the decoded data of its
// JBIG2 globals and the entries of its dictionary that its decoders read. The process decodes it
// with the same library and hands back the decoded bytes as it produces them, while the reader
// waits for them asking the stop; a stop kills the process at once, wherever the decoder is, and
// frees its processor and memory.
//
// Each thread keeps its decoding processes for the next streams until it ends them, or ends itself
// (a decoding process whose parent ends is killed). A stream that cannot be decoded that
// way (no process could be started) is decoded by the library itself, as any other stream is.

#include <memory>

#include <poppler/Object.h>
#include <poppler/Stream.h>

class DecoderProcess;
class ReadStop;

// Whether the decoders of `stream` (from it down to its undecoded data) include one that decodes a
// whole image before its first byte, and are the filters its dictionary lists, so that the
// decoding process can build them again. Inline images (whose data is part of the content around
// them) never are. Reads at most the first megabyte of JPEG data to tell whether it has several
// scans.
bool DecodesWhole(Stream *stream);

// Reads the decoded bytes of a stream (not owned): in a decoding process when DecodesWhole says
// so, otherwise from the stream itself. The stop (null for none) ends the reading; waiting for
// the process, it is asked at least every 50 ms.
class DecodedReader {
public:
    DecodedReader(Stream *stream, ReadStop *stop);
    ~DecodedReader();
    DecodedReader(const DecodedReader &) = delete;
    DecodedReader &operator=(const DecodedReader &) = delete;

    // Starts reading from the beginning (the stream's reset). Until the first reset, the stream
    // is read as it stands.
    void Reset();
    // Up to `count` decoded bytes; 0 at the end, once stopped, and when the decoding failed.
    int Read(unsigned char *data, int count);
    // Ends the reading (the stream's close); a decoding process still at work is killed.
    void Close();
    // Whether the bytes come from a decoding process (from a reset until the close).
    bool InProcess() const { return !direct_; }

private:
    bool StartProcess();
    void EndProcess(bool finished);
    bool NextFrame();

    Stream *stream_;
    ReadStop *stop_;
    std::unique_ptr<DecoderProcess> process_;
    unsigned long long frameLeft_ = 0; // bytes of the current reply frame not yet read
    bool direct_ = true;               // reading the stream itself
};

// Ends the decoding processes this thread keeps waiting for its next streams.
void EndDecodingProcesses();

// What the library's JPEG 2000 decoder at the top of `stream` reports as the image's parameters
// (getImageParams, which decodes the whole image first), worked out in a decoding process. False
// when none could be started, or the stop ended the waiting; the parameters are then unchanged.
bool WholeImageParams(Stream *stream, ReadStop *stop, int *bitsPerComponent, StreamColorSpaceMode *mode);
