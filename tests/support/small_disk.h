#pragma once
// A real small disk for the tests of full-disk failures: a tmpfs of a given size mounted on a
// directory, unmounted when it goes. Mounting needs root; mounted() is false where this process
// may not mount, and the test skips with that reason.
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace tavrin::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  bool resize(const std::string& size) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

  static constexpr const char* NEEDS_ROOT = "mounting a small tmpfs needs root";

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace tavrin::testing
