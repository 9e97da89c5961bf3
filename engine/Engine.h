#pragma once

// The engine's public boundary, for the application and every other caller: shrink a PDF file
// (ProcessDocument), probe whether a file opens and may be changed (CheckDocumentAccess), the
// result codes, the StatusCallbacks record a caller hands over through the option set, and the
// option table the option set is made from. Nothing here needs the PDF library's headers.
//
// Calls may come from any thread; the engine runs one call at a time and makes the others wait.
// No exception leaves these functions.

#include "engine/options/EngineOptionTable.h"
#include "engine/options/etsopt.h"

// The record a caller hands the engine through the pointer option "StatusCallbacks". Every
// callback answers 0 to go on and nonzero to stop; a stop ends the job with result 2. Callbacks
// are called on the thread that called the engine.
struct StatusCallbacks {
    void *context;
    int (*startPhase)(void *context, const char *text);
    int (*checkCancel)(void *context);
    int (*setProgress)(void *context, double fraction);
    int (*setStatusMessage)(void *context, const char *text);
    int (*afterMessage)(void *context);
};

// The text option by which a caller that took the output's name itself hands it to the engine:
// "<folder descriptor> <file descriptor>", the open descriptors of the folder and of the empty
// regular file the caller created there under the output path's last name (O_CREAT | O_EXCL)
// and keeps open for the whole call. The engine then looks nothing up by the output path: it
// writes into that folder, gives the output the reserved file's permission bits, owner and
// group, and puts it under the reserved name only while that name still holds the reserved file.
// A link or any other file put there meanwhile is never followed nor opened: the call fails
// with result 4 and an error record saying so. Without the option a path is written as a user
// expects of a file tool (symbolic links written through).
inline constexpr const char *kReservedOutputOption = "ReservedOutput";

// The text option by which the engine answers a caller that reserved the output: when the call
// succeeds, the engine sets it in the caller's option set to "<descriptor>", an open descriptor of
// the file it put under the reserved name (a new file, not the reserved one), which the caller then
// owns and closes. Every call removes it first. While the caller holds it, no other file can have
// that file's device and inode: the caller tells its output from a file put at that name later.
inline constexpr const char *kPlacedOutputOption = "PlacedOutput";

// The option by which a caller whose user chose no cross-reference form hands that choice to the
// input: with "true", WriteXRefStream is not read, and the output gets a cross-reference stream
// (keeping the input's object streams) when the input has one, a classic table otherwise. The
// input has one when the library finds a stream in the section it reads first (the file's last),
// or an object of the file in an object stream (a hybrid file's /XRefStm section, or an earlier
// section reached through /Prev): a classic table would unpack those objects and make the output
// grow.
inline constexpr const char *kXRefFormOfInputOption = "XRefFormOfInput";

// The text option by which a caller that opened the input itself hands it to the engine:
// "<descriptor>", the number of an open descriptor of the input (a regular file) that the caller
// keeps open for the whole call. The engine then reads the document only through it, with
// positioned reads (the descriptor's offset is left alone), its image workers included, and
// never opens the input path, which only names the file in messages: whatever is put at that
// name meanwhile is never read. A text that is no descriptor number gives result 1.
inline constexpr const char *kInputDescriptorOption = "InputDescriptor";

// Result codes of ProcessDocument and CheckDocumentAccess.
enum EngineResult : int {
    kResultDone = 0,
    kResultBadArgument = 1,
    kResultCancelled = 2,
    kResultScanFailed = 3,
    kResultWriteFailed = 4,
    kResultPasswordNeeded = 5,
    kResultCannotOpen = 6,
};

// Shrinks inputPath into outputPath with the options of the set. The user password may be null
// (the empty password); the owner password may be null (not given to the PDF library).
int ProcessDocument(const char *inputPath, const char *outputPath, const char *userPassword, const char *ownerPassword,
                    ETSopt_handle options);

// ProcessDocument with both passwords null.
int ProcessDocumentWithoutPasswords(const char *inputPath, const char *outputPath, ETSopt_handle options);

// 0 the document opens and is unencrypted or may be changed; 5 a password is needed (or the one
// given does not allow changes); 6 it does not open; 1 for a null path.
int CheckDocumentAccess(const char *path, const char *userPassword, const char *ownerPassword);

// CheckDocumentAccess whose reading of the file ends soon after cancel(context) answers nonzero
// (asked on the calling thread while the file is read); it then answers 2. cancel may be null.
int CheckDocumentAccessWithCancel(const char *path, const char *userPassword, const char *ownerPassword,
                                  int (*cancel)(void *context), void *context);

// CheckDocumentAccessWithCancel for a file the caller opened itself: the document is read only
// through fd (as with kInputDescriptorOption), which stays the caller's; path only names it.
// Answers 6 when fd is no open regular file (fd -1: path is opened, as the call above does).
int CheckOpenDocumentAccess(int fd, const char *path, const char *userPassword, const char *ownerPassword,
                            int (*cancel)(void *context), void *context);

// The engine's version number.
int EngineVersion();

// A function that every thread the engine starts for its own work calls first, on that thread
// (null: none). A host that handles faults on its threads, such as a crash handler needing an
// alternate signal stack, prepares the engine's threads with it. Set it before calling the engine.
void SetEngineThreadStartHook(void (*hook)());
