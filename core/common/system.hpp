#pragma once

/// System services whose implementation differs between Linux and macOS. The core declares them;
/// each platform folder implements them in the `parlivo_system` library.
namespace parlivo::sys {

/// The system tool that opens a URL with the desktop ("open" on macOS, "xdg-open" on Linux).
const char* url_opener_program();

}  // namespace parlivo::sys
