// Base64 coding (RFC 4648 alphabet, "=" padding) into caller-given buffers.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

// Flag of Base64EncodeData: a CR LF pair after every 72 characters of base64 text.
constexpr unsigned kBase64LineBreaks = 1;

// Room for the encoded text of length input bytes: 4 characters per started group of 3,
// a CR LF after every full line of 72 characters, and a NUL; nothing when that size does
// not fit a size_t.
std::optional<std::size_t> EstimateBas64EncodedDataSize(std::size_t length);
// Room for the bytes decoded from length characters: 3 per started group of 4; nothing
// when that size does not fit a size_t.
std::optional<std::size_t> EstimateBas64DecodedDataSize(std::size_t length);

// Encodes; *outputSize is the buffer's size on entry.  Answers false, writing nothing,
// when the buffer is smaller than the estimate; else writes the text and a NUL, sets
// *outputSize to the estimate and answers true.
bool Base64EncodeData(const void* input, std::size_t length, char* output, std::size_t* outputSize, unsigned flags);

// Decodes; *outputSize is the buffer's size on entry.  The buffer is first filled with
// "." bytes; answers false when it is smaller than the estimate.  Characters outside the
// alphabet are skipped, the first "=" ends the text, and a final incomplete group gives
// the bytes it completes.  Sets *outputSize to the number of bytes and answers true.
bool Base64DecodeData(const char* input, std::size_t length, void* output, std::size_t* outputSize, unsigned flags);

// The bytes of base64 text (nothing when the buffer cannot be made).
std::optional<QByteArray> dataWithBase64EncodedString(const QString& text);
// The base64 text of the bytes, with CR LF line breaks after every 72 characters when the
// flags hold kBase64LineBreaks (the one-argument form does).
std::optional<QString> asBase64EncodedString(const QByteArray& data, unsigned flags = kBase64LineBreaks);
