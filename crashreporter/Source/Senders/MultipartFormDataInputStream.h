#pragma once
// A multipart/form-data request body as a sequential device: a header part made from a control
// name and a file name, every byte of a body device, and the closing boundary.

#include <QIODevice>

#include <memory>

class CMultipartFormDataInputStream : public QIODevice {
    Q_OBJECT

public:
    explicit CMultipartFormDataInputStream(QObject *parent = nullptr);
    ~CMultipartFormDataInputStream() override;

    QString controlName() const { return m_controlName; }
    void setControlName(const QString &name) { m_controlName = name; }
    QString filename() const { return m_filename; }
    void setFilename(const QString &name) { m_filename = name; }
    // Made on first request from a new UUID; the body uses the same text.
    QString boundary();
    void setBoundary(const QString &boundary) { m_boundary = boundary; }
    QIODevice *bodyStream() const { return m_bodyStream.get(); }
    // The stream owns the body and opens it for reading when it is opened itself.
    void setBodyStream(std::unique_ptr<QIODevice> body);

    // Refuses (answering false, with errorString) names or a boundary that hold a quote mark,
    // a line break, other control characters or non-ASCII characters, and a missing body.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }
    // True until the trailer has been read to its end.
    bool hasBytesAvailable() const { return !atEnd(); }
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

protected:
    // Fills as much of the request as the parts give; reads past the end answer 0, a failed
    // read of the body answers -1.
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    enum class Part { Header, Body, Trailer, Done };
    QByteArray headerText();
    QByteArray trailerText();
    qint64 trailerTextSize() const { return 8 + m_boundary.size(); }
    qint64 readPart(char *data, qint64 maxSize);
    void advance();

    QString m_controlName;
    QString m_filename;
    QString m_boundary;
    std::unique_ptr<QIODevice> m_bodyStream;
    Part m_part = Part::Header;
    QByteArray m_partText;
    qint64 m_partOffset = 0;
};
