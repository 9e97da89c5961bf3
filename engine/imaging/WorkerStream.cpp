#include "engine/imaging/WorkerStream.h"

#include <algorithm>
#include <cstring>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/goo/gfile.h>

#include "engine/pdflib/DocumentOpen.h"

namespace {

// A file stream keeps its open file to itself. An explicit instantiation may name a private
// member, which is how the document's open file is reached here.
using OpenFileMember = GooFile *FileStream::*;
OpenFileMember FileOfStream();
template <OpenFileMember Member>
struct FileOfStreamAccess {
    friend OpenFileMember FileOfStream() { return Member; }
};
template struct FileOfStreamAccess<&FileStream::file>;

// Reads a byte range of an open file through a cache: a small piece first, for the objects the
// parser reads, then, once reading goes on in order, pieces of kMaxCache for stream data (a system
// call per 64 KB costs next to nothing beside decoding them).
class FileReadStream : public BaseSeekInputStream {
public:
    FileReadStream(const GooFile *file, Goffset start, bool limited, Goffset length, Object &&dict)
        : BaseSeekInputStream(start, limited, length, std::move(dict)), file_(file), position_(start)
    {}

    BaseStream *copy() override { return new FileReadStream(file_, start, limited, length, dict.copy()); }

    Stream *makeSubStream(Goffset startA, bool limitedA, Goffset lengthA, Object &&dictA) override
    {
        return new FileReadStream(file_, startA, limitedA, lengthA, std::move(dictA));
    }

private:
    static constexpr int kFirstCache = 4096;
    static constexpr int kMaxCache = 64 * 1024;

    Goffset currentPos() const override { return position_; }
    void setCurrentPos(Goffset offset) override { position_ = offset; }

    Goffset read(char *buffer, Goffset size) override
    {
        if (size <= 0 || position_ < 0)
            return 0;
        if (position_ < cacheStart_ || position_ >= cacheStart_ + cacheSize_) {
            // Reading on where the last piece ended takes the large pieces of stream data.
            const bool inOrder = cacheSize_ > 0 && position_ == cacheStart_ + cacheSize_;
            const int want = inOrder ? kMaxCache : kFirstCache;
            if (want > capacity_ || !cache_) {
                cache_.reset(new char[static_cast<size_t>(want)]);
                capacity_ = want;
            }
            const int got = file_->read(cache_.get(), want, position_);
            cacheStart_ = position_;
            cacheSize_ = std::max(got, 0);
            if (cacheSize_ == 0)
                return 0;
        }
        const Goffset n = std::min<Goffset>(size, cacheStart_ + cacheSize_ - position_);
        std::memcpy(buffer, cache_.get() + (position_ - cacheStart_), static_cast<size_t>(n));
        position_ += n;
        return n;
    }

    const GooFile *file_;
    Goffset position_;
    std::unique_ptr<char[]> cache_;
    int capacity_ = 0;
    Goffset cacheStart_ = 0;
    int cacheSize_ = 0;
};

} // namespace

std::unique_ptr<BaseStream> WorkerStream(PDFDoc *doc)
{
    BaseStream *bytes = doc ? doc->getBaseStream() : nullptr;
    if (bytes && bytes->getKind() == strFile) {
        const GooFile *file = static_cast<FileStream *>(bytes)->*FileOfStream();
        if (file)
            return std::make_unique<FileReadStream>(file, bytes->getStart(), false, bytes->getLength(),
                                                    Object(objNull));
    }
    return SameBytesAs(doc);
}
