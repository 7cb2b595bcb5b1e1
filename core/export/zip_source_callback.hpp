#pragma once

#include <zip.h>

#include <exception>
#include <new>
#include <stdexcept>

/// What the archive's libzip sources share: libzip hands a source a callback and a state.
namespace parlivo::exports {

inline zip_int64_t failed(zip_error_t& error, int zip_code, int system_code = 0) {
  zip_error_set(&error, zip_code, system_code);
  return -1;
}

// The callback libzip is given for a source type: libzip is C, so no exception may cross it. A
// command that runs out of memory fails, and libzip then fails the archive, which the export
// reports and removes.
template <typename Source>
zip_int64_t guarded_callback(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) noexcept {
  try {
    return Source::handle(state, data, length, command);
  } catch (const std::bad_alloc&) {
    return failed(Source::error_of(state), ZIP_ER_MEMORY);
  } catch (const std::length_error&) {
    return failed(Source::error_of(state), ZIP_ER_MEMORY);
  } catch (const std::exception&) {
    return failed(Source::error_of(state), ZIP_ER_INTERNAL);
  }
}

}  // namespace parlivo::exports
