#pragma once
// The table itself: the groups of src/commands/ concatenated (app/command_table.cpp), built once
// and kept for the life of the process.
#include <vector>

#include "app/command.hpp"

namespace vellumdock::app {

const std::vector<Command>& command_table();

}  // namespace vellumdock::app
