// The files of one job.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>

#include "Application/Source/Foundation/Error.h"
#include "Application/Source/PDFProcessor/MadeEntries.h"

// The files of one job, from the opening of its input to its end: the input held open, the
// folders the job writes into held open, the empty file that keeps the output's name, the
// replacement of the input when saving in place, the temporary folder of saving in place, and
// their listing in the journal of leftovers (CJobLeftovers) while they exist. Main thread.
//
// The input is opened once (a link the user gave followed then); its status, permission bits,
// owner, group, ACL and comment are read only through the open file. Files are made, replaced
// and removed only through the folders held open, and only while a name still holds what the
// job put or found there.
//
//   CJobFiles files;
//   files.openInput(input);                       // raises CException
//   if (!files.reserveOutput(wanted, &output, mode, true, &error)) ...
//   ... the engine writes the result through files.reservation() ...
//   files.checkOutputFolder();                    // raises CException
//   files.keepOutput();
class CJobFiles {
public:
    CJobFiles() = default;
    // Gives back what the job still holds: an unused output name, the input, the temporary folder.
    ~CJobFiles();
    CJobFiles(const CJobFiles&) = delete;
    CJobFiles& operator=(const CJobFiles&) = delete;

    // A file a job reads must be a regular file (a symbolic link to one will do): a FIFO would
    // block the engine, a device such as /dev/zero would feed it without end. Raises CException
    // "<what> <path> no longer exists." and the like.
    static void checkFile(const QString& path, const QString& what);

    // Opens the folder of the input's path as given, once, and the input in it, following a link
    // the user gave; for saving in place, also finds the input's own name in its own folder.
    // Raises CException.
    void openInput(const QString& path);
    void closeInput();
    // The open input, -1 when there is none.
    int input() const { return m_input ? m_input->file : -1; }
    // The open input's status now. Raises CException.
    struct stat inputStatus() const;

    // Saving in place: a new private folder that the output is written to, made on the first
    // call. Raises CException.
    QString makeTemporaryFolder();
    QString temporaryFolder() const { return m_temporaryFolder; }
    void removeTemporaryFolder();
    // Why the input cannot be replaced, when openInput() could not find its own name.
    std::optional<QString> inPlaceProblem() const;

    // Takes the output's name (the next free numbered name of wanted when *outputPath is taken)
    // with a new empty file of permission bits mode, held open with its folder; false with *error
    // when it cannot be made.
    bool reserveOutput(const QString& wanted, QString* outputPath, mode_t mode, bool withInputAcl, CError* error);
    // The engine's reserved-output option: the folder and file held open.
    QByteArray reservation() const;
    // The result has taken the reserved name: nothing to remove there any more.
    void keepOutput();
    // Removes the reserved name's empty file, when it is still that file.
    void releaseOutput();
    // Takes over the engine's open descriptor (kPlacedOutputOption; -1 for none) of the file it put
    // at the reserved name, the job's output from then on. Held open until the job ends, the
    // output keeps its device and inode: no file put at that name later can have them.
    void outputPlaced(int file);
    // Raises CException when the output's folder no longer has the path the job names.
    void checkOutputFolder();
    // Saving in place: the result takes the input's place. log receives what could not be kept.
    // Raises CException.
    void replaceInput(const std::optional<QString>& comment, bool protectionLost,
                      const std::function<void(const QString&)>& log);

private:
    // A name in a folder held open since the job looked at it: what stands at the name is only
    // ever looked at, replaced or removed through the folder, never followed.
    struct HeldName {
        QByteArray path; // the whole path, for messages and the journal of leftovers
        QByteArray name; // its last name, in folder
        int folder = -1;
        dev_t device = 0; // the file the name held
        ino_t inode = 0;
    };
    struct ReservedOutput : HeldName {
        int file = -1;       // the empty file, held open while the engine runs
        timespec changed;    // its status change time after it was emptied
        int placedFile = -1; // the output the engine put in its place, held open
        CMadeEntry placed;   // and as it was then
    };
    // The input as openInput() opened it, held until the job ends.
    struct HeldInput {
        int file = -1;         // the input itself
        int folder = -1;       // the folder of its path as given, where outputs beside it go
        QByteArray folderPath; // that path
    };

    [[noreturn]] static void raiseUnusable(const QString& path, const QString& what, int error);
    void holdInPlaceTarget(const QByteArray& input, const QByteArray& name);
    void releaseInPlaceTarget();
    void closeReservation();
    void keepOwnerAndMode(int fd, bool protectionLost, const std::function<void(const QString&)>& log);

    QString m_inputPath; // as given to openInput(), for messages
    std::optional<HeldInput> m_input;
    std::optional<ReservedOutput> m_reservedOutput; // the empty file holding the output's name
    std::optional<HeldName> m_inPlaceTarget;        // saving in place: the file the result replaces
    QString m_inPlaceProblem;                       // why there is none
    QString m_temporaryFolder;                      // saving in place
    CMadeEntry m_temporaryFolderMade;
};
