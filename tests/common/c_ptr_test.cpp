#include "core/common/c_ptr.hpp"

#include <gtest/gtest.h>

namespace {

// Stand-ins for the two shapes of release function C libraries have.
struct Resource {
  int* releases;
};

void release_by_pointer(Resource* resource) {
  ++*resource->releases;
  delete resource;
}

void release_by_address(Resource** resource) {
  ++*(*resource)->releases;
  delete *resource;
  *resource = nullptr;
}

int untyped_releases = 0;
void release_untyped(void* resource) {
  ++untyped_releases;
  EXPECT_EQ(static_cast<Resource*>(resource)->releases, &untyped_releases)
      << "a void* release must be given the object, not the address of the pointer";
  delete static_cast<Resource*>(resource);
}

TEST(CPtr, ReleasesOnceWhateverTheShapeOfTheReleaseFunction) {
  int by_pointer = 0;
  int by_address = 0;
  {
    parlivo::c_ptr<Resource, release_by_pointer> first(new Resource{&by_pointer});
    parlivo::c_ptr<Resource, release_by_address> second(new Resource{&by_address});
    parlivo::c_ptr<Resource, release_untyped> third(new Resource{&untyped_releases});
    parlivo::c_ptr<Resource, release_by_pointer> empty;
  }
  EXPECT_EQ(by_pointer, 1);
  EXPECT_EQ(by_address, 1);
  EXPECT_EQ(untyped_releases, 1);
}

}  // namespace
