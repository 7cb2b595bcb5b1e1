#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <memory>
#include <string_view>

#include "core/store/access_settings.hpp"
#include "platform/application_services.hpp"
#include "platform/macos/contacts_macos.hpp"
#include "platform/macos/ns_text.hpp"

namespace parlivo {

namespace {

/// Work the user waits on, declared to the system so that App Nap does not throttle it while the
/// window is hidden or covered; the Mac may still sleep when the user leaves it idle.
class ProcessActivity final : public commands::SystemActivity {
 public:
  explicit ProcessActivity(std::string_view reason) {
    @autoreleasepool {
      token_ = [NSProcessInfo.processInfo
          beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                            reason:cocoa::ns_string(reason)];
    }
  }

  ProcessActivity(const ProcessActivity&) = delete;
  ProcessActivity& operator=(const ProcessActivity&) = delete;

  /// Ended on whichever thread the export ends; the export thread has no pool of its own.
  ~ProcessActivity() override {
    @autoreleasepool {
      [NSProcessInfo.processInfo endActivity:token_];
      token_ = nil;
    }
  }

 private:
  id<NSObject> token_;
};

/// Opens System Settings at Full Disk Access through Launch Services, which answers without
/// waiting for System Settings to start; safe from any thread.
bool open_full_disk_access_settings() {
  @autoreleasepool {
    const NSInteger major = NSProcessInfo.processInfo.operatingSystemVersion.majorVersion;
    const auto addresses = store::access_settings_addresses(static_cast<int>(major));
    return store::open_first_address(addresses, [](std::string_view address) {
      NSURL* url = [NSURL URLWithString:cocoa::ns_string(address)];
      return url != nil && [NSWorkspace.sharedWorkspace openURL:url];
    });
  }
}

}  // namespace

commands::ApplicationServices platform_application_services(contacts::ConsentPrompt) {
  // The system asks for contacts access with its own prompt: no question of the window's.
  commands::ApplicationServices services;
  services.contacts = contacts::make_contacts_framework_layer();
  services.open_access_settings = open_full_disk_access_settings;
  services.begin_activity =
      [](std::string_view reason) -> std::unique_ptr<commands::SystemActivity> {
    return std::make_unique<ProcessActivity>(reason);
  };
  return services;
}

}  // namespace parlivo
