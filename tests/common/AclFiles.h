#pragma once

// Access control lists of files and folders, for tests of who may read what a job makes.

#include <string>

namespace testpdf {

// Whether the file system under folder keeps ACLs (a default ACL can be given to a folder there).
bool aclsSupported(const std::string& folder);
// Gives path the ACL written as setfacl takes it ("u::rwx,g::r-x,o::---,u:65534:r--,m::r-x"):
// its access ACL, or a folder's default ACL. False when that fails.
bool setAcl(const std::string& path, const std::string& text, bool defaultAcl = false);
// The access ACL of path with numeric ids ("user::rw-,user:65534:r--,group::r--,mask::r--,
// other::---") when it grants anything beyond the permission bits, else empty.
std::string extendedAcl(const std::string& path);

} // namespace testpdf
