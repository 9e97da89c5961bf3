// Errors as values (CError) and as exceptions (CException).
#pragma once

#include <QString>
#include <QVariantMap>

#include <exception>
#include <string>

// A failure reported to a caller: a domain naming who reports it, a code within that
// domain, a text for the user and optional details.  A default-made error is "no error".
//
//   CError error;
//   if (!document.save(&error))
//       presenter.presentError(error);
class CError {
public:
    CError() = default;
    CError(const QString& domain, int code, const QString& description, const QVariantMap& userInfo = {});

    bool isError() const { return !m_domain.isEmpty(); }
    const QString& domain() const { return m_domain; }
    int code() const { return m_code; }
    const QString& localizedDescription() const { return m_description; }
    const QVariantMap& userInfo() const { return m_userInfo; }

    // Sets *error when error is not null (for the optional out-parameter of an operation)
    // and answers false, so "return CError::set(error, ...);" ends a failed operation.
    static bool set(CError* error, const QString& domain, int code, const QString& description,
                    const QVariantMap& userInfo = {});

    bool operator==(const CError& other) const = default;

private:
    QString m_domain;
    int m_code = 0;
    QString m_description;
    QVariantMap m_userInfo;
};

// Domains of the errors the application makes itself.
inline const QString kApplicationErrorDomain = QStringLiteral("com.mirrat.Vantrim");
inline const QString kPOSIXErrorDomain = QStringLiteral("POSIX");
// The key of an error's details that holds the path of the file the error is about.
inline const QString kFilePathErrorKey = QStringLiteral("NSFilePath");

// An exception with a name (its kind, "NSGenericException" style), a reason and details.
class CException : public std::exception {
public:
    CException(const QString& name, const QString& reason, const QVariantMap& userInfo = {});

    static inline const QString kGeneric = QStringLiteral("CGenericException");
    static inline const QString kRange = QStringLiteral("CRangeException");

    const QString& name() const { return m_name; }
    const QString& reason() const { return m_reason; }
    const QVariantMap& userInfo() const { return m_userInfo; }
    const char* what() const noexcept override { return m_what.c_str(); }

    // The exception as an error of the application's domain (for presenting it).
    CError toError(int code = 0) const;

private:
    QString m_name;
    QString m_reason;
    QVariantMap m_userInfo;
    std::string m_what;
};
