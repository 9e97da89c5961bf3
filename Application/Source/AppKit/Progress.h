// An observable progress value: a status text and a value between a minimum and a maximum.
#pragma once

#include <QObject>
#include <QString>

#include <cmath>

// A new progress has minimum 0, maximum 1 and the value NaN: it is indeterminate until a
// number is set.  percentileValue is (value - min) / (max - min) x 100 rounded to the
// nearest integer (a half to the even neighbour); it is 0 while any of the three is NaN or
// when the quotient is not finite (max == min).
class CProgress : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool determinate READ isDeterminate NOTIFY determinateChanged)
    Q_PROPERTY(double minValue READ minValue WRITE setMinValue NOTIFY minValueChanged)
    Q_PROPERTY(double maxValue READ maxValue WRITE setMaxValue NOTIFY maxValueChanged)
    Q_PROPERTY(double doubleValue READ doubleValue WRITE setDoubleValue NOTIFY doubleValueChanged)
    Q_PROPERTY(int percentileValue READ percentileValue NOTIFY percentileValueChanged)
public:
    explicit CProgress(QObject* parent = nullptr) : QObject(parent) {}

    const QString& status() const { return m_status; }
    void setStatus(const QString& status);
    bool isDeterminate() const { return m_determinate; }
    double minValue() const { return m_min; }
    void setMinValue(double value);
    double maxValue() const { return m_max; }
    void setMaxValue(double value);
    double doubleValue() const { return m_value; }
    // Sets the value; a number makes the progress determinate, NaN indeterminate.
    void setDoubleValue(double value);
    int percentileValue() const;

signals:
    void statusChanged(const QString& status);
    void determinateChanged(bool determinate);
    void minValueChanged(double value);
    void maxValueChanged(double value);
    void doubleValueChanged(double value);
    void percentileValueChanged(int percent);

private:
    QString m_status;
    bool m_determinate = false;
    double m_min = 0.0;
    double m_max = 1.0;
    double m_value = std::nan("");
};
