// The one door to the PDF engine.
#pragma once

#include "engine/options/etsopt.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// The engine keeps process-wide state, so it runs one call at a time, and it runs for a
// long time, so never on the main thread.  CEngine takes one process-wide lock around
// every engine call and refuses calls made on the main thread.
//
// The engine logs through the calling thread's current log client (ALF_GetCurrentClient()):
// a worker adds its log destinations to that client with the ALF_ functions before the
// call.  Passwords: nothing means none given (not the same as the empty password).
//
//   // on a worker thread
//   int result = CEngine::processDocument(input, output, std::nullopt, std::nullopt, options);
class CEngine {
public:
    // Answered for a call made on the main thread; the engine was not called.
    static constexpr int kRefusedOnMainThread = -1;

    // ProcessDocument: 0 done, 1 bad argument or option, 2 cancelled, 3 scan failed,
    // 4 write failed, 5 password needed, 6 cannot open.
    static int processDocument(const QString& inputPath, const QString& outputPath,
                               const std::optional<QByteArray>& userPassword,
                               const std::optional<QByteArray>& ownerPassword, ETSopt_handle options);

    // CheckDocumentAccess: 0 may be changed, 5 needs a password, 6 does not open; 2 when
    // `cancelled` (asked on the calling thread while the file is read) answered true. With a
    // descriptor (not -1) the file open there is read, never path, which then only names it.
    static int checkDocumentAccess(const QString& path, const std::optional<QByteArray>& userPassword = std::nullopt,
                                   const std::optional<QByteArray>& ownerPassword = std::nullopt,
                                   const std::function<bool()>& cancelled = nullptr, int descriptor = -1);

    // Whether an engine call is running now (on any thread).
    static bool isBusy();
};
