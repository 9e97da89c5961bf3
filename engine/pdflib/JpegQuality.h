#pragma once

// Estimate of the IJG quality (1..100) at which a JPEG stream's quantization tables were made: the
// inverse of the quality scaling that libjpeg applies to the standard tables, measured on the
// luminance table. The bytes are read from the stream's own markers up to the start of the first
// scan; the decoder is never run.

#include <cstddef>
#include <cstdint>

class ReadStop;
class Stream;

// Estimate for one quantization table held in natural (row-major) order.
int EstimateQualityOfTable(const std::uint16_t natural[64]);

// Estimate for a JPEG file given as bytes: the luminance table (index 0, or the lowest index
// defined when there is none with index 0) as it stands at the first scan. 0 when no table was
// read (no SOI, no DQT segment before the scan, or damaged data before the first table).
int EstimateJpegQuality(const unsigned char *data, std::size_t size);

// Estimate for a DCT-decoded stream of the PDF library: reads the JPEG data below the DCT filter
// (already decrypted and with any outer filters removed) up to the first scan. 0 when the stream
// is not a DCT stream or carries no table. The reading obeys the stop (null for none); JPEG data that
// a decoder below makes whole is made in a decoding process (DecodeProcess.h).
int EstimateDctStreamQuality(Stream *dctStream, ReadStop *stop = nullptr);
