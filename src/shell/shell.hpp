#pragma once
// The desktop layer over GTK 3 and WebKitGTK 4.1. Nothing outside src/shell includes GTK.

namespace vellumdock::shell {

// Runs the desktop window until it closes; returns the process exit status.
int run(int argc, char** argv);

}  // namespace vellumdock::shell
