// Who may open a file that a job makes from its input.
#pragma once

#include <sys/types.h>

// Gives the open file fd the permission bits mode (never more than the input's) and an access ACL
// that lets no one in whom the input keeps out: the input's own ACL (of the file open at input)
// when withEntries, else one that grants nothing beyond mode. An ACL that fd got from its folder's
// default ACL is replaced either way. Where the file system keeps no ACLs only the bits are set.
// False, with errno, when that cannot be done.
bool giveInputAccess(int input, int fd, mode_t mode, bool withEntries);
