// The library's own version, for programs that link a newer library than
// the header they were built with.
#include <zarkload/version.h>

namespace zarkload {

const char *version() { return ZARKLOAD_VERSION_STRING; }

}  // namespace zarkload
