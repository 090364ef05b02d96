#pragma once
// Key grabs and key presses of another X client, on the X server that DISPLAY names: whether a
// key is free, a grab held as an input method holds Ctrl+Space, and keys pressed by their key
// code (the physical key, whatever the layout makes of it).
#include <string>
#include <vector>

namespace voxtrell::test {

// The key code that gives this X keysym name ("F9", "z") in the server's mapping now; 0 if none.
unsigned key_code(const std::string& keysym);

// True when another client already grabs this key with exactly these modifiers (X masks).
bool key_grabbed_elsewhere(unsigned code, unsigned modifiers);
bool key_grabbed_elsewhere(const std::string& keysym, unsigned modifiers);

// A grab of another client, held until the object goes.
class HeldKeyGrab {
 public:
  HeldKeyGrab(unsigned code, unsigned modifiers);
  HeldKeyGrab(const std::string& keysym, unsigned modifiers);
  ~HeldKeyGrab();
  HeldKeyGrab(const HeldKeyGrab&) = delete;
  HeldKeyGrab& operator=(const HeldKeyGrab&) = delete;
  bool held() const { return held_; }

 private:
  void* dpy_ = nullptr;
  bool held_ = false;
};

// Presses and releases the key `code` with XTest while the keys `held` (modifier key codes) are
// down; false when the server refused an event.
bool press_key_code(unsigned code, const std::vector<unsigned>& held);

}  // namespace voxtrell::test
