#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <type_traits>

#include "core/common/c_ptr.hpp"

namespace parlivo::cocoa {

/// Owns what a CoreFoundation function named Create or Copy returns: `cf_ptr<CFStringRef>`.
template <typename Ref>
using cf_ptr = c_ptr<std::remove_pointer_t<Ref>, CFRelease>;

}  // namespace parlivo::cocoa
