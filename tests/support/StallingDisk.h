#pragma once
// A disk that hangs, for the files of one folder, in this process: while it
// is stalled, write(), fsync() and fdatasync() on a file there wait, and so
// do the calls that name the folder or a file in it (open and openat,
// mkostemp, mkdir and mkdirat, stat, lstat, fstatat and statx, access), as
// they wait in the kernel for an NFS server that is gone; released, they go
// on. Every other file's calls go straight through.
//
// It stands in for those functions of the C library, so the library
// that holds it must come before the C library in the program's search
// order: a test program links it as a shared library (the C library always
// comes last). One at a time.

#include <chrono>
#include <string>

namespace orbelle::test {

class StallingDisk {
 public:
  // Governs the files under `folder` until destroyed.
  explicit StallingDisk(const std::string& folder);
  // Lets every call through again, those waiting included.
  ~StallingDisk();
  StallingDisk(const StallingDisk&) = delete;
  StallingDisk& operator=(const StallingDisk&) = delete;

  // From now, every call on a governed file waits.
  void stall();
  // The calls waiting go on, and the next ones go straight through.
  void release();
  // How many calls on governed files wait now.
  int waiting() const;
  // Waits until one does, up to `timeout`; true when one does.
  bool waitForAStuckCall(std::chrono::milliseconds timeout) const;
};

}  // namespace orbelle::test
