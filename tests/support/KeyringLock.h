#pragma once
// Locks the default collection of the Secret Service on the session bus, as
// a desktop does when it locks the screen or the keyring times out. Locking
// needs no prompt; unlocking it again does, and the private test session has
// no prompter that could show one, so every unlock there is dismissed.

namespace orbelle::test {

// True once the default collection is locked.
bool lockDefaultKeyring();

}  // namespace orbelle::test
