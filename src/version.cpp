/*
 * Returns the VELLUMDOCK_VERSION macro, fixed at build time, as a C string.
 */
#include "version.hpp"

namespace vellumdock {

const char* version() { return VELLUMDOCK_VERSION; }

}  // namespace vellumdock
