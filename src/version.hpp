#pragma once

namespace vellumdock {

// The program's version, as "MAJOR.MINOR.PATCH".
const char* version();

}  // namespace vellumdock
