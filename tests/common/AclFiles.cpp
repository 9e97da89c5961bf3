/*
 * Reads and writes POSIX ACLs through libacl: setfacl-style text is parsed and set on a path,
 * support is probed with a default ACL on a throwaway subfolder, and read-back gives text only for
 * ACLs beyond the mode bits.
 */
#include "tests/common/AclFiles.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testpdf {

bool aclsSupported(const std::string& folder)
{
    const std::string probe = folder + "/.acl-probe";
    if (mkdir(probe.c_str(), 0700) != 0)
        return false;
    const bool supported = setAcl(probe, "u::rwx,g::---,o::---,u:65534:r--,m::r--", true);
    rmdir(probe.c_str());
    return supported;
}

bool setAcl(const std::string& path, const std::string& text, bool defaultAcl)
{
    const acl_t acl = acl_from_text(text.c_str());
    if (!acl)
        return false;
    const bool set = acl_set_file(path.c_str(), defaultAcl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return set;
}

std::string extendedAcl(const std::string& path)
{
    const acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return std::string();
    std::string text;
    // acl_equiv_mode returns nonzero only when the mode bits cannot stand for the ACL, so a plain
    // ACL gives empty text.
    if (acl_equiv_mode(acl, nullptr) != 0) {
        char* written = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        if (written)
            text = written;
        acl_free(written);
    }
    acl_free(acl);
    return text;
}

} // namespace testpdf
