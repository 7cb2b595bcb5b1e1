// A photo converter module that holds every conversion until the test lets it go, put beside
// the conversion-cancel tests in place of the real one. Files whose contents start with "photo"
// read as photos; the others are not photos.
#include <condition_variable>
#include <mutex>

#include "platform/linux/media/photo_converter_module.hpp"

namespace {

std::mutex mutex;
std::condition_variable changed;
int started = 0;
int ended = 0;
bool released = false;

}  // namespace

extern "C" bool parlivo_photo_conversion_target(std::string_view file,
                                                parlivo::media::PhotoPlan& plan) {
  if (!file.starts_with("photo")) return false;
  plan = {.format = parlivo::media::PhotoFormat::jpeg, .pixels = 1};
  return true;
}

extern "C" bool parlivo_convert_photo(std::string_view file, parlivo::media::PhotoFormat,
                                      std::string& converted, parlivo::media::PhotoError&) {
  std::unique_lock lock(mutex);
  ++started;
  changed.notify_all();
  changed.wait(lock, [] { return released; });
  ++ended;
  changed.notify_all();
  converted = "jpeg of " + std::string(file);
  return true;
}

/// Waits until `count` conversions have started; answers how many have ended.
extern "C" int blocking_converter_wait_for_started(int count) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [count] { return started >= count; });
  return ended;
}

/// Lets every conversion held end, waits until they have, then holds the next ones again.
extern "C" void blocking_converter_release_all() {
  std::unique_lock lock(mutex);
  released = true;
  changed.notify_all();
  changed.wait(lock, [] { return ended == started; });
  released = false;
  started = ended = 0;
}
