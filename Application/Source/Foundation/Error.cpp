/*
 * Errors and exceptions only store what they are given. set() fills an optional out-parameter and
 * answers false, and toError() keeps an exception's reason and details under the application
 * domain.
 */
#include "Application/Source/Foundation/Error.h"

CError::CError(const QString& domain, int code, const QString& description, const QVariantMap& userInfo)
    : m_domain(domain), m_code(code), m_description(description), m_userInfo(userInfo)
{}

bool CError::set(CError* error, const QString& domain, int code, const QString& description,
                 const QVariantMap& userInfo)
{
    if (error)
        *error = CError(domain, code, description, userInfo);
    return false;
}

CException::CException(const QString& name, const QString& reason, const QVariantMap& userInfo)
    : m_name(name), m_reason(reason), m_userInfo(userInfo), m_what((name + QStringLiteral(": ") + reason).toStdString())
{}

CError CException::toError(int code) const { return CError(kApplicationErrorDomain, code, m_reason, m_userInfo); }
