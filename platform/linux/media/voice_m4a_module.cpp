// AAC voice messages into MPEG-4 audio on Linux: the CAF is read here, the muxing is the
// module's (m4a_writer_module.hpp), loaded once, when the first one is met.
#include <dlfcn.h>

#include <cmath>

#include "core/media/voice_message.hpp"
#include "platform/linux/media/beside_executable.hpp"
#include "platform/linux/media/m4a_writer_module.hpp"

namespace parlivo::media {

namespace {

using WriteM4a = decltype(&parlivo_write_m4a);

// The module's function; null when the module is not next to the executable or does not load.
// The module stays loaded for the life of the program, which may call it again at any time.
WriteM4a m4a_writer() {
  static const WriteM4a writer = []() -> WriteM4a {
    void* module = load_module_beside_executable(m4a_writer_module);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<WriteM4a>(::dlsym(module, m4a_writer_symbol));
  }();
  return writer;
}

}  // namespace

bool can_write_m4a() {
  return m4a_writer() != nullptr;
}

std::expected<std::string, CafError> caf_aac_to_m4a(std::string_view caf_file) {
  const auto audio = read_caf(caf_file);
  if (!audio) return std::unexpected(audio.error());
  const auto config =
      audio->codec == CafCodec::aac ? aac_decoder_config(audio->magic_cookie) : std::nullopt;
  const WriteM4a write = m4a_writer();
  std::string m4a;
  if (!config || audio->channels > 8 || write == nullptr ||
      !write(caf_file, *audio, *config, m4a)) {
    return std::unexpected(CafError::unsupported_layout);
  }
  return m4a;
}

}  // namespace parlivo::media
