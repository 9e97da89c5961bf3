#pragma once

// Writes the output file of a job: every object of the source that the rewrite kept, in object
// number order, then a classic cross-reference table or a cross-reference stream and the trailer,
// optionally protected with the Standard security handler (RC4, 40 or 128 bits).
//
// This header is the contract the rewrite, the image object writer and the image encoder build on;
// the implementation may add members but keeps these signatures.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poppler/Object.h>

#include "engine/EngineSettings.h"
#include "engine/writer/OutputFile.h"
#include "engine/writer/RC4.h"

class PDFDoc;
class PdfWriter;
class SafeFetcher;
class ImageUsageTable;

// Write callback of an object of status 3: writes the whole object ("n g obj ... endobj") at the
// current file position and answers the length of the stream data it produced, or less than 1 on
// failure (the writer then cuts the file back and writes the original object).
using WriteObjectCallback = int (*)(PdfWriter *writer, int objNum, int objGen, void *data);
// Called before each copied object is serialized (unused by the engine).
using ObjectCallback = void (*)(Object *obj, int objNum);

enum ObjectStatus : int {
    kStatusCopy = 0,
    kStatusRemoved = 1,
    kStatusEdited = 2,
    kStatusCallback = 3,
    kStatusDuplicate = 4,
};

struct ObjectEntry {
    int generation = 0;
    int status = kStatusCopy;
    int originalNum = 0; // for a duplicate: the object every reference is redirected to
    int originalGen = 0;
    Object edited; // for status 2
    WriteObjectCallback callback = nullptr;
    void *callbackData = nullptr;
    bool required = false; // page content or an image: when it cannot be read, writing fails
};

// The clock the time stamp of a new file identifier is read from; std::time when null. A seam for
// tests that compare whole output files made at different moments.
using FileIdClock = std::time_t (*)();
void SetFileIdClock(FileIdClock clock);

class PdfWriter {
public:
    PdfWriter(PDFDoc *doc, ObjectCallback objectCallback, EngineSettings *settings);
    // File-only writer that serializes single values into an open file (no document, no settings).
    explicit PdfWriter(FILE *file);
    ~PdfWriter();
    PdfWriter(const PdfWriter &) = delete;
    PdfWriter &operator=(const PdfWriter &) = delete;

    // Standard security; called before WriteFile.
    void SetupStandardSecurity(uint32_t permissions, int keyLengthBits, const char *ownerPassword,
                               const char *userPassword);

    // Writes the whole file; true when everything was written. An object the source lists but
    // that cannot be read is reported (an error record naming it) and left out; when it is
    // required (page content, an image), nothing is written and the answer is false. The output is handled as
    // OutputFile describes: it takes the target's place only when complete, so on failure (a
    // write error, a stop from startPhase, setProgress or the final checkCancel) no output is left
    // and a file already at the path stays as it was. With a cross-reference stream, the source's
    // object streams are written anew holding every member the output keeps, edited ones as
    // edited (but no security dictionary, nor the catalog of a protected output); every other
    // object is written on its own. With PreventGrowth, a stream recompressed with Flate that comes
    // out no smaller than its stored data is written as it was stored, with its own filters.
    bool WriteFile(const char *path);
    // For a caller that began the writer's phase itself (startPhase with the output path) and
    // reported its progress in it up to `from`: the next WriteFile announces no phase and reports
    // its progress from `from` on.
    void ContinuePhase(double from);
    // Objects whose writing costs more than going through an object (kObjectWork, EngineSettings.h)
    // and how much more, in the same units: an image the writer rebuilds costs its decoded bytes.
    // The progress of the next WriteFile counts every object by what it costs.
    void WeighObjects(std::map<int, double> work);
    // For the write callback of an object (the image object writer, which makes an image's data
    // row by row before it writes the object): the object num is `part` (0 to 1) of the way
    // through. False once the caller answered to stop.
    bool ObjectProgress(int num, double part) { return ReportProgress(num, part); }
    // Why the last WriteFile failed ("<file>: <the system's reason>"); empty when it was stopped.
    const std::string &WriteError() const { return writeError_; }

    // The object table. Entry() creates the entry when missing: status 0 and generation 0, except for
    // the numbers the rewrite's records cover (EngineSettings::imageUsage), which start as the
    // source's entry says (removed when free, else its generation). Status and GenerationOf answer
    // the same for a number without an entry.
    ObjectEntry &Entry(int objNum);
    const ObjectEntry *FindEntry(int objNum) const;
    int Status(int objNum) const;

    // Serializes a value at the current position; strings are encrypted with the key of the
    // object (originNum, originGen).
    void WriteObject(const Object *obj, int originNum, int originGen);
    void WriteRef(Ref ref);

    // Sets "Length" to the direct integer; an indirect Length object becomes removed.
    void SetLength(Dict *dict, long long length);

    // Byte sink of the image encoders: mode 0 starts the object's RC4 key (when encrypting) and
    // writes nothing; mode 1 encrypts in place (when encrypting) and appends; other modes do nothing.
    // Answers false when the bytes could not be written.
    bool WriteStreamData(int objNum, unsigned char *data, size_t length, int mode);

    // Writes `value` right-aligned into the field of `width` characters at file position
    // `position` (the reserved /Length of an image) and returns to the end of the file. Answers
    // false, writing nothing, when the value needs more characters than the field holds or the
    // file cannot be positioned; the image writer must then answer failure so that the original
    // object is written instead.
    bool PatchNumberField(long long position, int width, long long value);

    // Raw access for the image object writer, which writes its dictionary text and patches the
    // reserved /Length field. Every write failure is noticed by WriteFile before it answers.
    FILE *File() const { return file_; }
    PDFDoc *Document() const { return doc_; }
    // The checked fetcher over the source document (none for the file-only writer); sharing it
    // lets every pass over the document check each object once.
    SafeFetcher *Fetcher() const { return fetcher_.get(); }
    EngineSettings *Settings() const { return settings_; }

    // Standard security pieces (public for tests).
    static void PadPassword(const char *password, unsigned char out[32]);
    void ComputeFileKey(const char *userPassword, const unsigned char o[32], const std::string &fileId,
                        unsigned char key[16]);
    void ComputeOwnerValue(unsigned char o[32]);
    void ComputeUserValue(const unsigned char o[32], const std::string &fileId, unsigned char u[32]);
    void InitObjectKey(int objNum);
    void RC4Crypt(unsigned char *buffer, size_t length);
    void EncryptForObject(int objNum, unsigned char *buffer, size_t length);

    // File identifiers: GetFileID gives the trailer an "ID" of two 16-byte strings (the first kept
    // from the source when it has one) and answers the bytes of the first; MakeFileID makes a new one.
    std::string GetFileID(Dict *trailer);
    std::string MakeFileID() const;

    // A number for an object the output adds (a security dictionary, a page tree): the next one
    // after the source's table, or, when the table already reaches kMaxObjectNumber, the highest
    // number that the source leaves free and that has no entry here yet. -1 when there is none.
    int NewObjectNumber();

    // The trailer the output will carry (a copy of the source's, edited by the security set-up).
    Dict *Trailer();
    bool Encrypting() const { return encrypting_; }
    int EncryptObjectNumber() const { return encryptNum_; }

private:
    void WriteValue(const Object *obj, int num, int gen, int depth);
    void WriteDict(Dict *dict, int num, int gen, int depth);
    void WriteString(const std::string &bytes, int num, int gen);
    void WriteName(const char *name);
    void WriteReal(double value);
    bool WriteStream(Stream *stream, bool encrypt, bool recompress, int level, int num, int gen, int depth);
    // Reads the stream's stored (still filtered) bytes into `out`, stopping once it holds more than
    // `limit` of them; true when the whole stream was read within the limit. With the number of
    // the object being written as progressNum, the reading reports progress and ends at a stop.
    bool ReadUndecoded(Stream *stream, size_t limit, std::vector<unsigned char> *out, int progressNum = 0);
    CallbackAnswers Ask() const;
    bool OpenOutput(const char *path);
    bool PrepareTable();
    bool WriteHeader();
    bool WriteBody();
    bool WriteNumber(int n);
    bool WriteCopied(int n, int gen);
    bool WriteEdited(int n, int gen);
    bool WriteByCallback(int n, int gen);
    bool CommitOutput();
    void NoteWriteFailure();
    bool WriteXRef();
    bool WriteXRefStream(Dict *trailer, long long start);
    int XRefStreamNumber() const;
    bool WriteXRefTable(Dict *trailer, long long start);
    // A subsection of a cross-reference section: count numbers from first on.
    struct Subsection {
        int first;
        int count;
    };
    // A run of at least this many free numbers is left out of a cross-reference section.
    static constexpr int kShortestGap = 32;
    std::vector<Subsection> Subsections(int top) const;
    int NextListedFree(const std::vector<Subsection> &sections, size_t *at, int after) const;
    void NoteReferenced(int num);
    bool WriteOriginal(Object &original, int num, int gen, long long length);
    bool KeepInObjectStream(int num, int *container, int *index);
    void PlanObjectStreams();
    bool WriteObjectStream(int num);
    Object FetchSource(int num, int gen);
    Object ResolveLength(Dict *dict);
    int GenerationOf(int num) const;
    // Progress at object num, `part` of the way through it; false once the caller answered to stop.
    bool ReportProgress(int num, double part = 0.0);
    void InitObjectKeyWithGen(int objNum, int objGen);
    void Print(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void Put(const void *data, size_t length);
    void Put(const std::string &text) { Put(text.data(), text.size()); }
    void CloseAndDiscard();
    void ReportUnreadable(int num, int gen);
    // The stop of the engine call was requested (the file then reads as cut short).
    bool Stopped() const;
    // In a loop over entries or objects: asks the stop every 1024 steps; true once stopped.
    bool StopDue(long long step) const;
    // The rewrite's records when they cover objNum (from 1 up): the rewrite went through every such
    // number, and those free in the source are removed without an entry of their own.
    const ImageUsageTable *Listed(int objNum) const;
    bool KeptRequired();

    PDFDoc *doc_ = nullptr;
    ObjectCallback objectCallback_ = nullptr;
    EngineSettings *settings_ = nullptr;
    FILE *file_ = nullptr;
    std::map<int, ObjectEntry> table_;

    // Security state.
    bool encrypting_ = false;
    std::string ownerPassword_;
    std::string userPassword_;
    int32_t permissions_ = -1;
    int keyLengthBits_ = 0;
    int keyLengthBytes_ = 0;
    int revision_ = 0;
    int version_ = 0;
    unsigned char fileKey_[16] = {};
    RC4State rc4_;
    int encryptNum_ = -1;        // our Encrypt dictionary
    bool encryptStrings_ = true; // off while the trailer and the Encrypt dictionary are written

    // Writing state.
    Object trailer_; // copy of the source trailer
    std::unique_ptr<SafeFetcher> fetcher_;
    // Scratch buffers of stream copying and recompression, allocated once per writer.
    std::unique_ptr<unsigned char[]> readChunk_;
    std::vector<unsigned char> streamData_;
    std::vector<unsigned char> rawData_; // a stream's stored bytes, to weigh against its recompressed data
    int last_ = 0;
    std::vector<long long> offsets_;
    std::vector<bool> referenced_; // numbers a written reference names
    std::map<int, int> compressedIndex_;     // objects kept in an object stream: number -> index
    std::map<int, std::vector<int>> packed_; // object stream -> its members, in order
    int sourceEncryptNum_ = -1;
    bool writeFailed_ = false;
    bool lostRequired_ = false; // page content or an image could not be read
    int failedErrno_ = 0;       // the system's reason of the first failed write
    std::string writeError_;
    OutputFile output_;
    bool phaseBegun_ = false; // by the caller (ContinuePhase)
    double progressFrom_ = 0.0;
    ProgressSteps progress_{WritePhaseStep(0), 0.0, kWritePhaseDecimals};
    bool progressStopped_ = false;
    // The objects' extra work (WeighObjects) within 1..last_: number -> (the extra work of the
    // objects before it, its own), and their sum.
    std::map<int, double> objectWork_;
    std::map<int, std::pair<double, double>> extraWork_;
    double extraTotal_ = 0.0;
};
