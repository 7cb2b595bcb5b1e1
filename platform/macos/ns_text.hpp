#pragma once

// Objective-C++ only: included by the .mm files of the macOS layers.

#import <Foundation/Foundation.h>

#include <string>
#include <string_view>

namespace parlivo::cocoa {

/// The UTF-8 text as an NSString; an empty string when the bytes are not valid UTF-8.
inline NSString* ns_string(std::string_view text) {
  // Built from bytes and length, so that a NUL inside the text does not cut it short.
  NSString* string =
      [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return string != nil ? string : @"";
}

/// The UTF-8 bytes of an NSString; empty for nil.
inline std::string utf8(NSString* string) {
  const char* bytes = string.UTF8String;
  return bytes != nullptr ? std::string(bytes) : std::string();
}

}  // namespace parlivo::cocoa
