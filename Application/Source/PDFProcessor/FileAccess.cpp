#include "Application/Source/PDFProcessor/FileAccess.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

bool giveInputAccess(int input, int fd, mode_t mode, bool withEntries)
{
    acl_t acl = withEntries ? acl_get_fd(input) : nullptr;
    if (acl && acl_equiv_mode(acl, nullptr) == 0) { // nothing beyond the input's own bits
        acl_free(acl);
        acl = nullptr;
    }
    if (!acl)
        acl = acl_from_mode(mode);
    if (!acl)
        return false;
    const int set = acl_set_fd(fd, acl);
    const int error = errno;
    acl_free(acl);
    if (set != 0 && error != ENOTSUP) {
        errno = error;
        return false;
    }
    // The bits last: they narrow what the input's ACL gives to mode.
    return ::fchmod(fd, mode) == 0;
}
