#pragma once
// How many processors this process may run on: its affinity mask, not all the
// machine has (a render pinned to one core is a render on one core).
namespace tools {

unsigned Processors();

}  // namespace tools
