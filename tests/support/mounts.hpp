#pragma once

// Volumes mounted for one test: a small tmpfs, a read-only bind mount, FAT and exFAT images.
// They are made with Linux's mount(2), loop devices and FUSE; on other systems none is mounted,
// `mounted()` says so and the tests that need one skip.

#include <filesystem>
#include <string>

#if defined(__linux__)

#include <sys/mount.h>

#include <cstdlib>

#include "tests/support/command_output.hpp"

namespace parlivo::test_support {

/// A small tmpfs mounted on a folder, to run out of space for real. Needs the right to mount
/// (root outside a restricted container); `mounted()` says whether it worked.
class SmallVolume {
 public:
  SmallVolume(const std::filesystem::path& where, const std::string& size) : where_(where) {
    std::filesystem::create_directories(where_);
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

/// A read-only view of a folder, bind-mounted on another folder: writes through it fail with
/// EROFS even for root. `mounted()` says whether the system allowed it.
class ReadOnlyView {
 public:
  ReadOnlyView(const std::filesystem::path& source, const std::filesystem::path& where)
      : where_(where) {
    std::filesystem::create_directories(where_);
    if (::mount(source.c_str(), where_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    bound_ = true;
    mounted_ =
        ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyView() {
    if (bound_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool bound_ = false;
  bool mounted_ = false;
};

/// A small FAT volume (vfat, as on USB sticks and memory cards: no hard links, names in UTF-16)
/// made in an image file and mounted on a folder through a loop device. Needs mkfs.vfat and the
/// right to mount; `mounted()` says whether it worked.
class FatVolume {
 public:
  FatVolume(const std::filesystem::path& image, const std::filesystem::path& where)
      : where_(where) {
    std::filesystem::create_directories(where_);
    const std::string image_word = "'" + image.string() + "'";
    const std::string make = "truncate -s 8M " + image_word + " && mkfs.vfat " + image_word +
                             " >/dev/null 2>&1 && mount -t vfat -o loop,utf8 " + image_word + " '" +
                             where_.string() + "' 2>/dev/null";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~FatVolume() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

/// A small exFAT volume, the usual format of USB sticks and memory cards, made in an image file,
/// attached to a loop device and mounted through FUSE (Debian's exfat-fuse and exfatprogs), as a
/// Linux user with a stick has it. Needs root, /dev/fuse and those tools; `mounted()` says
/// whether it worked.
class ExfatVolume {
 public:
  ExfatVolume(const std::filesystem::path& image, const std::filesystem::path& where)
      : where_(where) {
    std::filesystem::create_directories(where_);
    const std::string image_word = test_support::quoted(image.string());
    const auto attached =
        run_command("truncate -s 32M " + image_word + " && mkfs.exfat " + image_word +
                    " >/dev/null && losetup -f --show " + image_word);
    if (attached.exit_code != 0 || !attached.output.starts_with("/dev/loop")) return;
    loop_device_ = attached.output.substr(0, attached.output.find('\n'));
    mounted_ = run_command("mount.exfat-fuse " + test_support::quoted(loop_device_) + " " +
                           test_support::quoted(where_.string()))
                   .exit_code == 0;
  }
  ~ExfatVolume() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    if (!loop_device_.empty()) run_command("losetup -d " + test_support::quoted(loop_device_));
  }
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  std::string loop_device_;
  bool mounted_ = false;
};

}  // namespace parlivo::test_support

#else

namespace parlivo::test_support {

/// A volume this system's tests cannot mount: never mounted.
class UnmountedVolume {
 public:
  UnmountedVolume(const UnmountedVolume&) = delete;
  UnmountedVolume& operator=(const UnmountedVolume&) = delete;

  bool mounted() const { return false; }

 protected:
  UnmountedVolume() = default;
};

struct SmallVolume : UnmountedVolume {
  SmallVolume(const std::filesystem::path&, const std::string&) {}
};

struct ReadOnlyView : UnmountedVolume {
  ReadOnlyView(const std::filesystem::path&, const std::filesystem::path&) {}
};

struct FatVolume : UnmountedVolume {
  FatVolume(const std::filesystem::path&, const std::filesystem::path&) {}
};

struct ExfatVolume : UnmountedVolume {
  ExfatVolume(const std::filesystem::path&, const std::filesystem::path&) {}
};

}  // namespace parlivo::test_support

#endif
