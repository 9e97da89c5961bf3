#pragma once

// A stream that reads another one's decoded bytes and ends, as if the data ended there, once a
// stop was requested (ReadStop.h). Decoding that expands in memory reads next to nothing from the
// file, so the stop the file's reads obey is not asked meanwhile; this stream asks it every few
// megabytes of decoded data (DecodeCount), and long requests are read in pieces with a question
// between them. Data that the library decodes whole before its first byte (JBIG2, JPEG 2000,
// multi-scan JPEG) is decoded from reset on in a decoding process that the stop ends
// (DecodeProcess.h). Put between any reader and the stream it pulls from: the engine's own loops
// over decoded data, and the content streams the library's interpreter reads.
//
// The stream read from is not owned and must outlive this one. Everything but the reading is
// passed on to it (its dictionary, position, base stream); it is this stream's next stream. Until
// the first reset, it is read as it stands.

#include <poppler/Object.h>
#include <poppler/Stream.h>

#include "engine/pdflib/DecodeProcess.h"
#include "engine/pdflib/ReadStop.h"

class StopStream : public Stream {
public:
    // A null stop reads straight through.
    StopStream(Stream *decoded, ReadStop *stop) : str_(decoded), reader_(decoded, stop), count_(stop) {}
    // A new one held by an object, as the library's interpreter takes content to read.
    static Object InObject(Stream *decoded, ReadStop *stop)
    {
        return Object(static_cast<Stream *>(new StopStream(decoded, stop)));
    }

    StreamKind getKind() const override { return strWeird; }
    void reset() override;
    void close() override;
    int getChar() override;
    int lookChar() override;
    int getUnfilteredChar() override { return str_->getUnfilteredChar(); }
    void unfilteredReset() override { str_->unfilteredReset(); }
    Goffset getPos() override { return str_->getPos(); }
    void setPos(Goffset pos, int dir = 0) override { str_->setPos(pos, dir); }
    bool isBinary(bool last = true) const override { return str_->isBinary(last); }
    BaseStream *getBaseStream() override { return str_->getBaseStream(); }
    Stream *getUndecodedStream() override { return str_->getUndecodedStream(); }
    Dict *getDict() override { return str_->getDict(); }
    Object *getDictObject() override { return str_->getDictObject(); }
    Stream *getNextStream() const override { return str_; }

    // True once the reading was ended by a stop.
    bool Stopped() const { return count_.Stopped(); }

private:
    bool hasGetChars() override { return true; }
    int getChars(int count, unsigned char *data) override;
    // Reads the next block of a decoding process's bytes into the buffer.
    bool Refill();

    Stream *str_;
    DecodedReader reader_;
    DecodeCount count_;
    unsigned char buffer_[4096];
    int next_ = 0;
    int end_ = 0;
};
