#pragma once

#include <filesystem>

namespace parlivo::sys {

/// The folder where Parlivo keeps what it remembers between runs, never inside the Messages
/// folder. Linux: $XDG_DATA_HOME/parlivo (when set to an absolute path), else
/// $HOME/.local/share/parlivo. macOS: $HOME/Library/Application Support/Parlivo. Relative to the
/// working directory without HOME. Not created here.
std::filesystem::path application_data_folder();

}  // namespace parlivo::sys
