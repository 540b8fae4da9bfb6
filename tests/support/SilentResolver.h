#pragma once
// The resolver tests/support/hung-resolver.sh names (ORBELLE_HUNG_RESOLVER):
// a UDP socket on port 53 of that address that takes queries and answers
// none, so a name lookup hangs until the system resolver gives up.

namespace orbelle::test {

class SilentResolver {
 public:
  // Bound to ORBELLE_HUNG_RESOLVER's address; not ok() when the variable is
  // unset (not run under the script) or the port cannot be had.
  SilentResolver();
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Waits (at most 60 s) for the next query and reads it.
  bool waitForQuery();

 private:
  int fd_ = -1;
};

}  // namespace orbelle::test
