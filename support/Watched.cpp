#include "support/Watched.h"

namespace Mirrat::WatchDetail {

Links& GetLinks()
{
    // Deliberately never destroyed: watched objects with static storage may be
    // torn down after other statics during exit.
    static Links* links = new Links;
    return *links;
}

} // namespace Mirrat::WatchDetail
