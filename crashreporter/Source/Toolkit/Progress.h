#pragma once
// The observable progress model that the senders update and the progress window shows.

#include <QObject>
#include <QString>
#include <QVariantMap>

class CProgress : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool determinate READ determinate WRITE setDeterminate NOTIFY determinateChanged)
    Q_PROPERTY(double minValue READ minValue WRITE setMinValue NOTIFY minValueChanged)
    Q_PROPERTY(double maxValue READ maxValue WRITE setMaxValue NOTIFY maxValueChanged)
    Q_PROPERTY(double doubleValue READ doubleValue WRITE setDoubleValue NOTIFY doubleValueChanged)
    Q_PROPERTY(double percentileValue READ percentileValue NOTIFY percentileValueChanged)
    Q_PROPERTY(QVariantMap userInfo READ userInfo WRITE setUserInfo NOTIFY userInfoChanged)

public:
    explicit CProgress(QObject *parent = nullptr);

    QString status() const { return m_status; }
    void setStatus(const QString &status);
    bool determinate() const { return m_determinate; }
    void setDeterminate(bool determinate);
    double minValue() const { return m_minValue; }
    void setMinValue(double value);
    double maxValue() const { return m_maxValue; }
    void setMaxValue(double value);
    double doubleValue() const { return m_doubleValue; }
    // Also sets determinate: a NaN value means the progress is unknown.
    void setDoubleValue(double value);
    // (doubleValue - minValue) / (maxValue - minValue) * 100; 0 when a value is NaN or the
    // quotient is not finite (maxValue == minValue).
    double percentileValue() const;
    // Made on first request as { "icon": the application's icon }.
    QVariantMap userInfo();
    void setUserInfo(const QVariantMap &userInfo);

signals:
    void statusChanged();
    void determinateChanged();
    void minValueChanged();
    void maxValueChanged();
    void doubleValueChanged();
    void percentileValueChanged();
    void userInfoChanged();

private:
    QString m_status;
    bool m_determinate = false;
    double m_minValue = 0.0;
    double m_maxValue = 1.0;
    double m_doubleValue;
    QVariantMap m_userInfo;
};
