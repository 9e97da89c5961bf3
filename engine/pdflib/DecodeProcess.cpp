#include "engine/pdflib/DecodeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/Error.h>
#include <poppler/JBIG2Stream.h>
#include <poppler/Object.h>
#include <poppler/Parser.h>
#include <poppler/XRef.h>

#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/WholeIo.h"

extern char **environ;

// The exchange between a reader and its decoding process, over a local socket that the process
// has as descriptor kChannel. Numbers are in the machine's own byte order (both ends are this
// program).
//
// A request: the magic number, what is asked (the decoded bytes, or the image parameters), the
// stream's dictionary as PDF text (direct objects only), whether JBIG2 globals follow, then the
// globals' decoded bytes and the stream's undecoded data, each as chunks of a 32-bit length and
// that many bytes, ended by a chunk of length 0.
//
// The answer: chunks the same way (the decoded bytes; or the bits per component and the colour
// space mode, two 32-bit numbers), ended by a chunk of length 0 and a 32-bit status (0: decoded).
// The process then waits for the next request, and ends when the socket does.

namespace {

constexpr char kDecoderVariable[] = "VANTRIM_DECODER"; // the parent's process id, in a decoding process
constexpr int kChannel = 3;
constexpr uint32_t kMagic = 0x56444543;
enum : uint8_t { kAskBytes = 1, kAskImageParams = 2 };
constexpr int kChunk = 1 << 16;
constexpr int kAskEveryMs = 50;
constexpr size_t kMaxDictText = size_t(1) << 20;
constexpr int kMaxLayers = 32;
constexpr int kMaxValueDepth = 8;
// The decoding processes a thread keeps for its next streams; more at once are ended after use.
constexpr size_t kKeptProcesses = 2;
// What is read of an answer that its reader no longer wants, so that its process can be kept.
constexpr int kDrainedBeforeKilling = 1 << 20;

// ------------------------------------------------------------------------------------------------
// Which streams

struct FilterName {
    const char *name;
    const char *abbreviation;
    StreamKind kind;
};
constexpr FilterName kFilters[] = {
    {"ASCIIHexDecode", "AHx", strASCIIHex}, {"ASCII85Decode", "A85", strASCII85},
    {"LZWDecode", "LZW", strLZW},           {"RunLengthDecode", "RL", strRunLength},
    {"CCITTFaxDecode", "CCF", strCCITTFax}, {"DCTDecode", "DCT", strDCT},
    {"FlateDecode", "Fl", strFlate},        {"JBIG2Decode", nullptr, strJBIG2},
    {"JPXDecode", nullptr, strJPX},
};

bool KindOfFilter(const Object &name, StreamKind *kind)
{
    if (!name.isName())
        return false;
    for (const FilterName &filter : kFilters) {
        if (std::strcmp(name.getName(), filter.name) == 0 ||
            (filter.abbreviation && std::strcmp(name.getName(), filter.abbreviation) == 0)) {
            *kind = filter.kind;
            return true;
        }
    }
    return false;
}

// The filters a stream's dictionary lists, by kind; false when one is not a filter the decoding
// process builds.
bool ListedFilters(Dict *dict, std::vector<StreamKind> *listed)
{
    Object filter = dict->lookup("Filter");
    if (filter.isNull())
        filter = dict->lookup("F");
    StreamKind kind;
    if (!filter.isArray()) {
        if (!KindOfFilter(filter, &kind))
            return false;
        listed->push_back(kind);
        return true;
    }
    for (int i = 0; i < filter.arrayGetLength(); ++i) {
        if (!KindOfFilter(filter.arrayGet(i), &kind))
            return false;
        listed->push_back(kind);
    }
    return true;
}

// The decoders of a stream, from the undecoded data up: the first filters its dictionary lists,
// in that order (all of them, or those below a decoder that reads them); empty when the chain is
// not one the decoding process can build again from the dictionary.
std::vector<Stream *> Layers(Stream *stream)
{
    std::vector<Stream *> layers;
    if (!stream || !stream->getDict())
        return {};
    BaseStream *base = stream->getBaseStream();
    // An inline image's data is read from the content around it, which must stay in step.
    if (!base || dynamic_cast<EmbedStream *>(base))
        return {};
    Stream *undecoded = stream->getUndecodedStream();
    Stream *layer = stream;
    for (; layer && layer != undecoded; layer = layer->getNextStream()) {
        if (layers.size() == kMaxLayers)
            return {};
        layers.push_back(layer);
    }
    if (!layer || layers.empty())
        return {};
    std::reverse(layers.begin(), layers.end());
    std::vector<StreamKind> listed;
    if (!ListedFilters(stream->getDict(), &listed) || listed.size() < layers.size())
        return {};
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i]->getKind() != listed[i])
            return {};
    }
    return layers;
}

// Whether JPEG data is decoded whole before its first row: a progressive frame, or a frame whose
// first scan holds fewer components than the frame (the others follow in later scans). Reads the
// markers up to the first scan, at most a megabyte.
bool JpegHasScans(Stream *input)
{
    std::vector<unsigned char> head(size_t(1) << 20);
    input->reset();
    const int got = input->doGetChars(static_cast<int>(head.size()), head.data());
    input->close();
    const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    size_t at = 0;
    auto byte = [&](size_t i) { return i < size ? head[i] : -1; };
    if (byte(0) != 0xFF || byte(1) != 0xD8)
        return false;
    at = 2;
    int frameComponents = 0;
    while (at + 3 < size) {
        if (head[at] != 0xFF) {
            ++at;
            continue;
        }
        const int marker = head[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (at + 1 >= size)
            return false;
        const size_t length = (static_cast<size_t>(head[at]) << 8) | head[at + 1];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE)
                return true;
            frameComponents = byte(at + 7);
        } else if (marker == 0xDA) {
            return frameComponents > 1 && byte(at + 2) >= 0 && byte(at + 2) < frameComponents;
        } else if (marker == 0xD9) {
            return false;
        }
        at += length;
    }
    return false;
}

// ------------------------------------------------------------------------------------------------
// The dictionary as text

void AppendName(std::string *out, const char *name)
{
    static const char kHex[] = "0123456789ABCDEF";
    out->push_back('/');
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c) {
        if (*c > 0x20 && *c < 0x7F && !std::strchr("#()<>[]{}/%", *c)) {
            out->push_back(static_cast<char>(*c));
        } else {
            out->push_back('#');
            out->push_back(kHex[*c >> 4]);
            out->push_back(kHex[*c & 15]);
        }
    }
}

template <typename Number> void AppendNumber(std::string *out, Number value)
{
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out->append(text, end);
}

// A value as direct PDF text: references followed, streams (which the decoders never read from
// here) as null. False when it is too deep or too long.
bool AppendValue(std::string *out, const Object &value, XRef *xref, int depth)
{
    if (depth > kMaxValueDepth || out->size() > kMaxDictText)
        return false;
    switch (value.getType()) {
    case objBool:
        out->append(value.getBool() ? "true" : "false");
        return true;
    case objInt:
        AppendNumber(out, value.getInt());
        return true;
    case objInt64:
        AppendNumber(out, value.getInt64());
        return true;
    case objReal: {
        const double real = value.getReal();
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, std::isfinite(real) ? real : 0.0,
                                       std::chars_format::fixed, 6)
                             .ptr;
        out->append(text, end);
        return true;
    }
    case objString:
    case objHexString: {
        static const char kHex[] = "0123456789ABCDEF";
        const GooString *text = value.getString();
        out->push_back('<');
        for (int i = 0; i < text->getLength(); ++i) {
            const auto c = static_cast<unsigned char>(text->getChar(i));
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        }
        out->push_back('>');
        return true;
    }
    case objName:
        AppendName(out, value.getName());
        return true;
    case objArray:
        out->push_back('[');
        for (int i = 0; i < value.arrayGetLength(); ++i) {
            out->push_back(' ');
            if (!AppendValue(out, value.arrayGetNF(i), xref, depth + 1))
                return false;
        }
        out->append(" ]");
        return true;
    case objDict:
        out->append("<<");
        for (int i = 0; i < value.dictGetLength(); ++i) {
            // The globals travel as data of their own.
            if (std::strcmp(value.dictGetKey(i), "JBIG2Globals") == 0)
                continue;
            out->push_back(' ');
            AppendName(out, value.dictGetKey(i));
            out->push_back(' ');
            if (!AppendValue(out, value.dictGetValNF(i), xref, depth + 1))
                return false;
        }
        out->append(" >>");
        return true;
    case objRef:
        return xref && AppendValue(out, xref->fetch(value.getRef(), depth), xref, depth + 1);
    default:
        out->append("null");
        return true;
    }
}

// The entries of a stream's dictionary that its decoders read: the first `filters` filters and
// their parameters; the width and height (a lone DCT decoder checks them); whether the colour space
// is indexed and whether a soft mask is in the data (the JPEG 2000 decoder).
bool DictText(Dict *dict, size_t filters, std::string *out)
{
    XRef *xref = dict->getXRef();
    out->append("<<");
    for (const char *key : {"Filter", "F", "DecodeParms", "DP", "Width", "Height", "SMaskInData"}) {
        const Object &value = dict->lookupNF(key);
        if (value.isNull())
            continue;
        out->push_back(' ');
        AppendName(out, key);
        out->push_back(' ');
        const bool listPerFilter = key[0] == 'F' || key[0] == 'D';
        Object resolved = listPerFilter ? dict->lookup(key) : Object(objNull);
        if (listPerFilter && resolved.isArray()) {
            // Only the filters decoded there, with their parameters.
            out->push_back('[');
            for (int i = 0; i < resolved.arrayGetLength() && static_cast<size_t>(i) < filters; ++i) {
                out->push_back(' ');
                if (!AppendValue(out, resolved.arrayGetNF(i), xref, 1))
                    return false;
            }
            out->append(" ]");
        } else if (!AppendValue(out, value, xref, 0)) {
            return false;
        }
    }
    const Object space = dict->lookup("ColorSpace");
    if (space.isArray() && space.arrayGetLength() > 0 && space.arrayGet(0).isName("Indexed"))
        out->append(" /ColorSpace [/Indexed]");
    out->append(" >>");
    return out->size() <= kMaxDictText;
}

// ------------------------------------------------------------------------------------------------
// The socket

// Waits until the descriptor is ready for `events`; asks the stop every kAskEveryMs. False once
// stopped, or when the other end is gone.
bool WaitFor(int fd, short events, ReadStop *stop)
{
    for (;;) {
        if (stop && stop->Requested())
            return false;
        pollfd polled{fd, events, 0};
        const int ready = poll(&polled, 1, stop ? kAskEveryMs : -1);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0)
            return (polled.revents & events) != 0 || (polled.revents & POLLHUP && events == POLLIN);
        if (stop && stop->Check())
            return false;
    }
}

bool SendAll(int fd, const void *data, size_t size, ReadStop *stop)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        if (!WaitFor(fd, POLLOUT, stop))
            return false;
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool SendChunk(int fd, const void *data, uint32_t size, ReadStop *stop)
{
    return SendAll(fd, &size, sizeof size, stop) && (size == 0 || SendAll(fd, data, size, stop));
}

// Sends a stream's bytes as chunks, ended by an empty one, read through `read`.
template <typename Read> bool SendStream(int fd, Read read, ReadStop *stop)
{
    std::vector<unsigned char> chunk(kChunk);
    for (;;) {
        const int got = read(chunk.data(), kChunk);
        if (stop && stop->Requested())
            return false;
        if (got <= 0)
            return SendChunk(fd, nullptr, 0, stop);
        if (!SendChunk(fd, chunk.data(), static_cast<uint32_t>(got), stop))
            return false;
    }
}

// ------------------------------------------------------------------------------------------------
// The decoding process

bool WriteChunk(const void *data, uint32_t size)
{
    return WriteWhole(kChannel, &size, sizeof size) && (size == 0 || WriteWhole(kChannel, data, size));
}

bool ReadChunks(std::string *out)
{
    for (;;) {
        uint32_t size = 0;
        if (!ReadWhole(kChannel, &size, sizeof size))
            return false;
        if (size == 0)
            return true;
        const size_t at = out->size();
        out->resize(at + size);
        if (!ReadWhole(kChannel, out->data() + at, size))
            return false;
    }
}

void IgnoreLibraryMessage(ErrorCategory, Goffset, const char *) {}

// Gives the JBIG2 decoder's parameters (made when absent) the globals as a stream of their own.
void SetGlobals(Object *dict, const std::string &globals)
{
    Object filters = dict->dictLookup("Filter");
    if (filters.isNull())
        filters = dict->dictLookup("F");
    const char *paramsKey = dict->dictLookup("DecodeParms").isNull() && !dict->dictLookup("DP").isNull() ? "DP"
                                                                                                         : "DecodeParms";
    Object params = dict->dictLookup(paramsKey);
    Object globalsStream(static_cast<Stream *>(
        new MemStream(globals.data(), 0, static_cast<Goffset>(globals.size()), Object(new Dict(static_cast<XRef *>(nullptr))))));
    auto withGlobals = [&](Object current) {
        Object made = current.isDict() ? std::move(current) : Object(new Dict(static_cast<XRef *>(nullptr)));
        made.dictSet("JBIG2Globals", globalsStream.copy());
        return made;
    };
    if (filters.isName("JBIG2Decode")) {
        dict->dictSet(paramsKey, withGlobals(std::move(params)));
        return;
    }
    for (int i = 0; filters.isArray() && i < filters.arrayGetLength(); ++i) {
        if (!filters.arrayGet(i).isName("JBIG2Decode"))
            continue;
        Object list(new Array(static_cast<XRef *>(nullptr)));
        for (int j = 0; j < filters.arrayGetLength(); ++j) {
            Object entry = params.isArray() && j < params.arrayGetLength() ? params.arrayGet(j) : Object(objNull);
            list.arrayAdd(j == i ? withGlobals(std::move(entry)) : std::move(entry));
        }
        dict->dictSet(paramsKey, std::move(list));
        return;
    }
}

// Serves requests until the socket ends. The request's buffers outlive the streams made over them.
[[noreturn]] void ServeRequests()
{
    setErrorCallback(IgnoreLibraryMessage);
    for (;;) {
        uint32_t magic = 0;
        uint8_t asked = 0;
        uint8_t hasGlobals = 0;
        uint32_t dictSize = 0;
        if (!ReadWhole(kChannel, &magic, sizeof magic) || magic != kMagic || !ReadWhole(kChannel, &asked, 1) ||
            !ReadWhole(kChannel, &dictSize, sizeof dictSize) || dictSize > kMaxDictText)
            _exit(0);
        std::string dictText(dictSize, '\0');
        std::string globals;
        std::string data;
        if (!ReadWhole(kChannel, dictText.data(), dictSize) || !ReadWhole(kChannel, &hasGlobals, 1) ||
            (hasGlobals && !ReadChunks(&globals)) || !ReadChunks(&data))
            _exit(0);
        Parser parser(nullptr,
                      new MemStream(dictText.data(), 0, static_cast<Goffset>(dictText.size()), Object(objNull)), false);
        Object dict = parser.getObj();
        int32_t status = 1;
        if (dict.isDict()) {
            if (hasGlobals)
                SetGlobals(&dict, globals);
            Stream *base = new MemStream(data.data(), 0, static_cast<Goffset>(data.size()), dict.copy());
            Stream *decoded = base->addFilters(dict.getDict());
            if (asked == kAskImageParams) {
                int32_t params[2] = {0, streamCSNone};
                StreamColorSpaceMode mode = streamCSNone;
                decoded->getImageParams(&params[0], &mode);
                params[1] = mode;
                if (!WriteChunk(params, sizeof params))
                    _exit(0);
            } else {
                std::vector<unsigned char> chunk(kChunk);
                decoded->reset();
                for (int got; (got = decoded->doGetChars(kChunk, chunk.data())) > 0;) {
                    if (!WriteChunk(chunk.data(), static_cast<uint32_t>(got)))
                        _exit(0);
                }
                decoded->close();
            }
            delete decoded;
            status = 0;
        }
        if (!WriteChunk(nullptr, 0) || !WriteWhole(kChannel, &status, sizeof status))
            _exit(0);
    }
}

// A program started as a decoding process serves its parent before anything else of it runs.
__attribute__((constructor)) void StartAsDecodingProcess()
{
    const char *parent = std::getenv(kDecoderVariable);
    if (!parent)
        return;
    // Ends with its parent, even in the middle of a decoding.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "vantrim-decoder");
    if (std::to_string(getppid()) != parent)
        _exit(0);
    ServeRequests();
}

} // namespace

// One decoding process and its end of the socket.
class DecoderProcess {
public:
    ~DecoderProcess() { End(); }

    bool Start()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        // A descriptor duplicated onto itself would keep its close-on-exec flag.
        if (ends[1] == kChannel) {
            const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kChannel + 1);
            close(ends[1]);
            if (moved < 0) {
                close(ends[0]);
                return false;
            }
            ends[1] = moved;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], kChannel);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, kChannel + 1);
        // The signals this program ignores stay ignored across exec; the decoding process ends on
        // a broken socket with an error instead of a signal either way.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&defaults, signalNumber);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> environment;
        for (char **entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, kDecoderVariable, sizeof kDecoderVariable - 1) != 0 ||
                (*entry)[sizeof kDecoderVariable - 1] != '=')
                environment.emplace_back(*entry);
        }
        environment.push_back(std::string(kDecoderVariable) + "=" + std::to_string(getpid()));
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char name[] = "vantrim-decoder";
        char *argv[] = {name, nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (spawned != 0) {
            close(ends[0]);
            return false;
        }
        pid_ = pid;
        fd_ = ends[0];
        return true;
    }

    // Kills the process, wherever it is, and waits for its end.
    void End()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        }
        pid_ = -1;
    }

    int Fd() const { return fd_; }

    // Receives exactly `size` bytes of the answer; false once stopped, or when the process is gone.
    // Takes what the socket holds in one go, and asks for more only when that is used up.
    bool Receive(void *data, size_t size, ReadStop *stop)
    {
        char *bytes = static_cast<char *>(data);
        while (size > 0) {
            if (next_ == end_) {
                const ssize_t got = recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                    if (errno == EAGAIN && !WaitFor(fd_, POLLIN, stop))
                        return false;
                    continue;
                }
                if (got <= 0)
                    return false;
                next_ = 0;
                end_ = static_cast<size_t>(got);
            }
            const size_t take = std::min(size, end_ - next_);
            std::memcpy(bytes, buffer_ + next_, take);
            next_ += take;
            bytes += take;
            size -= take;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    char buffer_[kChunk];
    size_t next_ = 0;
    size_t end_ = 0;
};

namespace {

// The decoding processes of this thread that are waiting for a request.
struct IdleProcesses {
    std::vector<std::unique_ptr<DecoderProcess>> idle;
};
thread_local IdleProcesses idleProcesses;

} // namespace

DecodedReader::DecodedReader(Stream *stream, ReadStop *stop) : stream_(stream), stop_(stop) {}

DecodedReader::~DecodedReader()
{
    if (!direct_)
        EndProcess(false);
}

void DecodedReader::Close()
{
    if (direct_) {
        stream_->close();
        return;
    }
    // A reader that took all it wanted usually leaves little or nothing of the answer (the end of
    // it, often): reading the rest keeps the process for the next stream. A process with more to
    // give is killed instead.
    unsigned char rest[4096];
    for (int left = kDrainedBeforeKilling; process_ && left > 0;) {
        const int got = Read(rest, std::min(left, static_cast<int>(sizeof rest)));
        if (got <= 0)
            break;
        left -= got;
    }
    EndProcess(false);
    direct_ = true;
}

void DecodedReader::EndProcess(bool finished)
{
    if (finished && process_ && idleProcesses.idle.size() < kKeptProcesses)
        idleProcesses.idle.push_back(std::move(process_));
    process_.reset();
    frameLeft_ = 0;
}

void DecodedReader::Reset()
{
    Close();
    if (DecodesWhole(stream_)) {
        if (StartProcess()) {
            direct_ = false;
            return;
        }
        // Stopped while the request was sent: nothing is read.
        if (stop_ && stop_->Requested()) {
            direct_ = false;
            return;
        }
    }
    stream_->reset();
}

namespace {

// The globals the library fetched for a JBIG2 decoder. The library does not export type
// information for its JBIG2 decoder, which the sanitizer's dynamic type check needs; the kind says
// what it is.
__attribute__((no_sanitize("vptr"))) Object *GlobalsOf(Stream *jbig2)
{
    return static_cast<JBIG2Stream *>(jbig2)->getGlobalsStream();
}

// Sends a request for `stream` to a decoding process of this thread; the process that took it, or
// null when none could be started or the stop ended the sending.
std::unique_ptr<DecoderProcess> Ask(Stream *stream, uint8_t asked, ReadStop *stop)
{
    const std::vector<Stream *> layers = Layers(stream);
    if (layers.empty())
        return nullptr;
    std::string dict;
    if (!DictText(stream->getDict(), layers.size(), &dict))
        return nullptr;
    Stream *globals = nullptr;
    for (Stream *layer : layers) {
        if (layer->getKind() != strJBIG2)
            continue;
        if (globals)
            return nullptr; // two JBIG2 decoders over one another: left to the library
        Object *held = GlobalsOf(layer);
        globals = held && held->isStream() ? held->getStream() : nullptr;
        if (held && !held->isStream() && !held->isNull() && !held->isNone())
            return nullptr;
    }
    std::unique_ptr<DecoderProcess> process;
    if (!idleProcesses.idle.empty()) {
        process = std::move(idleProcesses.idle.back());
        idleProcesses.idle.pop_back();
    } else {
        process = std::make_unique<DecoderProcess>();
        if (!process->Start())
            return nullptr;
    }
    const int fd = process->Fd();
    const uint32_t magic = kMagic;
    const uint32_t dictSize = static_cast<uint32_t>(dict.size());
    const uint8_t hasGlobals = globals ? 1 : 0;
    bool sent = SendAll(fd, &magic, sizeof magic, stop) && SendAll(fd, &asked, 1, stop) &&
                SendAll(fd, &dictSize, sizeof dictSize, stop) && SendAll(fd, dict.data(), dict.size(), stop) &&
                SendAll(fd, &hasGlobals, 1, stop);
    if (sent && globals) {
        DecodedReader reader(globals, stop);
        reader.Reset();
        sent = SendStream(fd, [&](unsigned char *data, int count) { return reader.Read(data, count); }, stop);
    }
    if (sent) {
        Stream *undecoded = stream->getUndecodedStream();
        undecoded->reset();
        DecodeCount count(stop);
        sent = SendStream(
            fd,
            [&](unsigned char *data, int size) {
                const int got = undecoded->doGetChars(size, data);
                return got > 0 && count.Stopped(static_cast<size_t>(got)) ? 0 : got;
            },
            stop);
        undecoded->close();
    }
    if (!sent)
        return nullptr; // the process ends with its owner here
    return process;
}

} // namespace

bool DecodedReader::StartProcess()
{
    process_ = Ask(stream_, kAskBytes, stop_);
    frameLeft_ = 0;
    return process_ != nullptr;
}

bool DecodedReader::NextFrame()
{
    uint32_t size = 0;
    if (!process_->Receive(&size, sizeof size, stop_)) {
        EndProcess(false);
        return false;
    }
    if (size == 0) {
        int32_t status = 1;
        const bool answered = process_->Receive(&status, sizeof status, stop_);
        EndProcess(answered);
        return false;
    }
    frameLeft_ = size;
    return true;
}

int DecodedReader::Read(unsigned char *data, int count)
{
    if (direct_)
        return stream_->doGetChars(count, data);
    if (count <= 0)
        return 0;
    int done = 0;
    while (done < count && process_) {
        if (frameLeft_ == 0 && !NextFrame())
            break;
        const size_t want = std::min<unsigned long long>(frameLeft_, static_cast<unsigned long long>(count - done));
        if (!process_->Receive(data + done, want, stop_)) {
            EndProcess(false);
            break;
        }
        frameLeft_ -= want;
        done += static_cast<int>(want);
    }
    return done;
}

bool DecodesWhole(Stream *stream)
{
    const std::vector<Stream *> layers = Layers(stream);
    for (Stream *layer : layers) {
        switch (layer->getKind()) {
        case strJBIG2:
        case strJPX:
            return true;
        case strDCT:
            if (JpegHasScans(layer->getNextStream()))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

void EndDecodingProcesses() { idleProcesses.idle.clear(); }

bool WholeImageParams(Stream *stream, ReadStop *stop, int *bitsPerComponent, StreamColorSpaceMode *mode)
{
    if (!stream || stream->getKind() != strJPX)
        return false;
    std::unique_ptr<DecoderProcess> process = Ask(stream, kAskImageParams, stop);
    if (!process)
        return false;
    int32_t params[2] = {0, 0};
    uint32_t size = 0;
    uint32_t end = 1;
    int32_t status = 1;
    if (!process->Receive(&size, sizeof size, stop) || size != sizeof params ||
        !process->Receive(params, sizeof params, stop) || !process->Receive(&end, sizeof end, stop) || end != 0 ||
        !process->Receive(&status, sizeof status, stop) || status != 0)
        return false;
    if (idleProcesses.idle.size() < kKeptProcesses)
        idleProcesses.idle.push_back(std::move(process));
    *bitsPerComponent = params[0];
    *mode = static_cast<StreamColorSpaceMode>(params[1]);
    return true;
}
