#pragma once

// Reads and writes that go on until every byte has passed: after a short transfer, and after a
// signal interrupted the call. Each answers false when the descriptor ends or fails first.

#include <cstddef>

bool ReadWhole(int fd, void *data, size_t size);
bool WriteWhole(int fd, const void *data, size_t size);
