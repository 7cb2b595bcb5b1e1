#pragma once

// The Linux build keeps its heaviest libraries in modules of their own, next to the executables,
// loaded the first time they are needed rather than at every start.
namespace parlivo::media {

/// Loads the module `file_name` from the executable's folder, once per call: null when it is not
/// there or does not load. A module loaded stays loaded for the life of the program.
void* load_module_beside_executable(const char* file_name);

}  // namespace parlivo::media
